/*
 * Tests the text helpers for ASCII case and hex digits, percent-encoding and UTF-8 decoding. The
 * constexpr ones are checked partly by static_assert, so a wrong result there stops the build
 * rather than the run. The others go through tables of byte strings and the results wanted for
 * them.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/base/ascii.hpp"
#include "platform/base/percent.hpp"
#include "platform/base/utf8.hpp"

namespace {

using platform::decode_utf8;

TEST(AsciiTest, CaseAndHex) {
    static_assert(platform::to_lower_ascii('Q') == 'q' && platform::to_upper_ascii('q') == 'Q');
    static_assert(platform::iequals("Content-Type", "content-TYPE") && !platform::iequals("a", "ab"));
    static_assert(platform::hex_value('f') == 15 && platform::hex_value('A') == 10 &&
                  platform::hex_value('g') == -1);
    // The two bytes after the slash are a UTF-8 capital E with acute; they must come back
    // untouched.
    EXPECT_EQ(platform::to_lower_ascii(std::string_view("TeXt/HTML\xC3\x89")), "text/html\xC3\x89");
    // Only ASCII letters change case.
    EXPECT_FALSE(platform::iequals("\xC3\xA9", "\xC3\x89"));
}

TEST(PercentTest, KeepsTheChosenBytes) {
    constexpr platform::ByteSet unreserved = platform::url_unreserved_and();
    const platform::ByteSet slash = platform::url_unreserved_and("/");
    struct Case {
        std::string_view in;
        // Held by reference, so the sets above must outlive the table.
        const platform::ByteSet& keep;
        platform::PercentOptions options;
        std::string_view want;
    };
    // A '+' in the input becomes %2B even when a space is written as '+', so a decoder can tell
    // the two apart.
    const Case cases[] = {
        {"a b+c~\xFF", unreserved, {}, "a%20b%2Bc~%FF"},
        {"a b+c", unreserved, {.space_as_plus = true}, "a+b%2Bc"},
        {"\xAB/", slash, {.digits = platform::lower_hex_digits}, "%ab/"},
        {std::string_view("\0x", 2), unreserved, {}, "%00x"},
        {"", unreserved, {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::percent_encode(c.in, c.keep, c.options), c.want) << c.in;
}

TEST(Utf8Test, DecodesOnlyValidSequences) {
    // Worked out: E2 gives 2, 82 gives 2 and AC gives 0x2C, so 0x2000 + 0x80 + 0x2C = 0x20AC.
    static_assert(decode_utf8("\xE2\x82\xAC").code_point == 0x20AC &&
                  decode_utf8("\xE2\x82\xAC").length == 3);
    struct Case {
        std::string_view in;
        char32_t code_point;
        std::size_t length;  // 0: no valid sequence
    };
    const Case cases[] = {
        {"\xF0\x9F\x98\x80!", 0x1F600, 4},
        {"\xC3\xA9", 0xE9, 2},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"", 0, 0},
        {"a", 0, 0},                 // ASCII is not a multi-byte sequence
        {"\xC0\xAF", 0, 0},          // overlong
        {"\xE0\x9F\xBF", 0, 0},      // overlong
        {"\xED\xA0\x80", 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xE2\x82", 0, 0},          // cut short
        {"\xE2\x82\x41", 0, 0},      // bad continuation
    };
    for (const Case& c : cases) {
        const auto d = decode_utf8(c.in);
        EXPECT_EQ(d.length, c.length) << c.in;
        if (c.length != 0) {
            EXPECT_EQ(d.code_point, c.code_point) << c.in;
        }
    }
}

}  // namespace

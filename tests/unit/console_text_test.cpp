/*
 * Checks how text is made fit to show on a console and how the values of chosen query names are
 * hidden in a request target. Both functions append to a string the caller already holds, and
 * tables pair an input with the exact text expected after it. The target writer also applies the
 * console escaping to whatever it keeps, so the two sets of cases overlap on purpose.
 */
#include "platform/formats/console_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Both members are views of string literals, which live for the whole run. An input with a NUL
// byte needs its length given, since a view made from a plain literal would end at the NUL.
struct Case {
    std::string_view input;
    std::string_view shown;
};

TEST(ConsoleText, EscapesWhatATerminalActsOn) {
    const Case cases[] = {
        {"", ""},
        {"alice acme-42 /a/b?c=d&e", "alice acme-42 /a/b?c=d&e"},
        {std::string_view("a\0b", 3), "a\\x00b"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"x\r\n2026/12/20 10:00:00 [GET] /forged", "x\\x0d\\x0a2026/12/20 10:00:00 [GET] /forged"},
        {"\t\x08\x1f\x7f", "\\x09\\x08\\x1f\\x7f"},
        // C1 controls as UTF-8 and as raw bytes; other invalid bytes stay.
        {"\xc2\x80\xc2\x85\xc2\x9f", "\\u0080\\u0085\\u009f"},
        {"\x80\x85\x9b[31m", "\\x80\\x85\\x9b[31m"},
        {"\xa0\xff\xc3", "\xa0\xff\xc3"},
        {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        // Bidirectional embeddings, overrides and isolates; their neighbours stay.
        {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u202e\\u2066\\u2069"},
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        // The directional marks (ALM, LRM, RLM) and the line and paragraph separators; their
        // neighbours (U+061B, U+200D, U+2010, U+2027) stay.
        {"a\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9z",
         "a\\u061c\\u200e\\u200f\\u2028\\u2029z"},
        {"\xd8\x9b\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa7", "\xd8\x9b\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa7"},
        // An overlong form of U+0085 is not UTF-8: its bytes are checked one by one.
        {"\xe0\x82\x85", "\xe0\\x82\\x85"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80 \\x1b", "caf\xc3\xa9 \xf0\x9f\x98\x80 \\x1b"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::console_text(c.input), c.shown) << c.input;
}

TEST(ConsoleText, AppendsToExistingText) {
    std::string out = "sub ";
    platform::append_console_text(out, "a\nb");
    EXPECT_EQ(out, "sub a\\x0ab");
}

// A name is compared after percent-decoding but written as sent, so "s%65cret=abc" becomes
// "s%65cret=REDACTED". A ';' can begin a name, yet it does not end a hidden value:
// "secret=a;b&c=d" hides "a;b" up to the '&'. A name without '=' has nothing to hide, and
// "secret+" is another name.
TEST(ConsoleTarget, HidesEveryValueOfAHiddenName) {
    const auto shown = [](std::string_view target, std::initializer_list<std::string_view> hidden) {
        std::string out = "[GET] ";
        platform::append_console_target(out, target, hidden);
        // Drops the six characters of "[GET] ", which are there so that the target is appended to
        // text that is not empty.
        return out.substr(6);
    };
    const Case cases[] = {
        {"/test", "/test"},
        {"/test?", "/test?"},
        {"/test?a=1&secret=s3&b=2", "/test?a=1&secret=REDACTED&b=2"},
        {"/test?secret=abc%zz", "/test?secret=REDACTED"},
        {"/test?secret=abc%", "/test?secret=REDACTED"},
        {"/test?secret=%g0x&sub=a", "/test?secret=REDACTED&sub=a"},
        {"/test?secret=a;b&c=d", "/test?secret=REDACTED&c=d"},
        {"/test?x=1;secret=abc&y=2", "/test?x=1;secret=REDACTED&y=2"},
        {"/test?s%65cret=abc", "/test?s%65cret=REDACTED"},
        {"/test?%73%65%63%72%65%74=%61%62%63", "/test?%73%65%63%72%65%74=REDACTED"},
        {"/test?secret=a+b", "/test?secret=REDACTED"},
        {"/test?secret=a&secret=b", "/test?secret=REDACTED&secret=REDACTED"},
        {"/test?&&secret=abc&&", "/test?&&secret=REDACTED&&"},
        {"/test?secret==abc", "/test?secret=REDACTED"},
        {"/test?secret", "/test?secret"},
        {"/test?secret+=abc&secret%=abc&secretary=abc", "/test?secret+=abc&secret%=abc&secretary=abc"},
        {"/test?code=secret=abc", "/test?code=secret=abc"},
        // What is kept is escaped as console text, on both sides of a hidden value.
        {"/t\x85?x=\x7f&secret=\x1b[2J&y=\x1b", "/t\\x85?x=\\x7f&secret=REDACTED&y=\\x1b"},
        {"/?a=\xc2\x85;secret=\xe2\x80\xae&b=\x9f\xe2\x80\xae", "/?a=\\u0085;secret=REDACTED&b=\\x9f\\u202e"},
        {"/?x\xc2=1&secret=y", "/?x\xc2=1&secret=REDACTED"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.input, {"secret"}), c.shown) << c.input;
    // Several names can be hidden in one call, and the field between them is kept. With no names
    // given, the target passes unchanged.
    EXPECT_EQ(shown("/p?a=1&b=2&c=3", {"a", "c"}), "/p?a=REDACTED&b=2&c=REDACTED");
    EXPECT_EQ(shown("/p?a=1", {}), "/p?a=1");
}

}  // namespace

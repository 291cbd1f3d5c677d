/*
 * Pins down, by exact comparison, the plain text that values are given for the console. Records
 * are written in braces, with & in front when by reference, and lists in brackets, with one space
 * between neighbours even when a neighbour is empty. Calls on the writer chain, and each opened
 * record or list is ended by its own close(), innermost first. Maps are written as key:value pairs
 * in key order whatever the order of adding, and header maps also gather the values of one name
 * under its canonical spelling.
 */
#include "platform/formats/plain_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace plain = platform::plain;

// What `write` writes, after text that was already there.
template <class Write>
std::string written(Write&& write) {
    // The text already there ends in its own space, so the first value must add none: a writer
    // that put a space before everything but an empty string would give two. out is declared first
    // so that it outlives the writer that refers to it.
    std::string out = "claims ";
    plain::Writer w(out);
    write(w);
    return out;
}

TEST(PlainFormat, ClaimsRecordByReference) {
    const std::vector<std::string> roles = {"VOQ_PORTAIL_CABINET", "E_RELEVE_ADM_GEST", "E_DOSSIER_GEST",
                                            "E_ENQUETE_GEST"};
    const std::string text = written([&](plain::Writer& w) {
        w.open_record_by_reference().add(std::string("alice")).add("acme").add(std::string_view("p1"));
        w.open_list();
        for (const auto& role : roles) w.add(role);
        // The first close() ends the list, so the new record is its neighbour, not its member.
        // Empty texts still count as values: "", 1700018000, "", 0 come out as " 1700018000  0",
        // with a leading space and a double one.
        w.close().open_record().add("").add(std::int64_t{1700018000}).add("").add(std::int64_t{0}).add("");
        w.add(std::int64_t{0}).add(std::string()).close().close();
    });
    EXPECT_EQ(text,
              "claims &{alice acme p1 [VOQ_PORTAIL_CABINET E_RELEVE_ADM_GEST E_DOSSIER_GEST "
              "E_ENQUETE_GEST] { 1700018000  0  0 }}");
}

TEST(PlainFormat, TokenRecordWithAddressesAndMap) {
    const auto header = plain::Map().add("typ", "JWT").add("alg", "HS256");
    // These addresses are made from numbers and only printed, never read through, so the expected
    // text is the same in every run.
    const auto at = [](std::uintptr_t value) { return plain::address(reinterpret_cast<const void*>(value)); };
    const std::string text = written([&](plain::Writer& w) {
        w.open_record_by_reference()
            .add("")
            .add(at(0x55d0c0))
            .add(header)
            .add(at(0x55d0e0))
            .add("")
            .add(false);
        w.close();
    });
    // The empty first text leaves the space after the brace, and the empty fifth one leaves two
    // spaces before false.
    EXPECT_EQ(text, "claims &{ 0x55d0c0 map[alg:HS256 typ:JWT] 0x55d0e0  false}");
}

TEST(PlainFormat, Values) {
    const int local = 0;
    const std::string real = plain::address(&local);
    // A local's address changes from run to run, so the expected text is built separately, with
    // snprintf, from the same pointer.
    EXPECT_EQ(
        real, "0x" + [&] {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%jx",
                          static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&local)));
            return std::string(buf);
        }());
    const auto at = [](std::uintptr_t value) { return plain::address(reinterpret_cast<const void*>(value)); };
    EXPECT_EQ(at(0xc000010018), "0xc000010018");
    EXPECT_EQ(at(0xABCDEF), "0xabcdef");
    EXPECT_EQ(plain::address(nullptr), "<nil>");

    // The largest unsigned value would come out as -1 if it went through a signed type. An empty
    // Error is written as <nil>, and "a b" gets no quotes, so it reads like two values.
    const std::string list = written([](plain::Writer& w) {
        w.open_list()
            .add(true)
            .add(-3)
            .add(std::numeric_limits<std::uint64_t>::max())
            .add(std::numeric_limits<std::int64_t>::min())
            .add(platform::Error("boom"))
            .add(platform::Error())
            .add("a b")
            .close();
    });
    EXPECT_EQ(list, "claims [true -3 18446744073709551615 -9223372036854775808 boom <nil> a b]");
}

// Records and lists opened and closed, empty or holding empty texts, each written after text
// that was already there.
TEST(PlainFormat, WriterOpensAndClosesRecordsAndLists) {
    // The written texts are temporaries, so the pair keeps them as strings; the expected ones are
    // literals and can be views. A list of one empty text looks like an empty list, []; only a
    // second one brings a separator, [ ].
    const std::pair<std::string, std::string_view> cases[] = {
        {written([](plain::Writer& w) { w.open_list().close(); }), "claims []"},
        {written([](plain::Writer& w) { w.open_record().close(); }), "claims {}"},
        {written([](plain::Writer& w) { w.open_record_by_reference().close(); }), "claims &{}"},
        {written([](plain::Writer& w) { w.open_list().add("").close(); }), "claims []"},
        {written([](plain::Writer& w) { w.open_list().add("").add("").close(); }), "claims [ ]"},
        {written([](plain::Writer& w) { w.open_record().open_list().close().open_record().close().close(); }),
         "claims {[] {}}"},
        {written([](plain::Writer& w) {
             w.open_record_by_reference().open_record().close().open_list().close().close();
         }),
         "claims &{{} []}"},
        {written([](plain::Writer& w) {
             w.open_record_by_reference().add("alice").add("acme").open_list();
             // Here role is a bare char pointer, which also converts to bool; it must come out as
             // its text, not as true.
             for (const char* role : {"A", "B"}) w.add(role);
             w.close().open_record().add("").add(std::int64_t{1700018000}).add("").close().close();
         }),
         "claims &{alice acme [A B] { 1700018000 }}"},
        {written([](plain::Writer& w) { w.open_record_by_reference().add("").add(false).add(-3).close(); }),
         "claims &{ false -3}"},
        {written([](plain::Writer& w) { w.add("a").open_list().add("b").close().add("c"); }),
         "claims a [b] c"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

TEST(PlainFormat, MapKeysAscendingByBytes) {
    EXPECT_EQ(plain::Map().text(), "map[]");
    // Bytes compare as unsigned: "" comes first, then B (0x42), a (0x61), b (0x62) and 0xc3.
    // Compared as signed chars, 0xc3 would be negative and sort before the letters.
    const auto map =
        plain::Map().add("b", 2).add("\xc3\xa9", "e").add("B", "[x y]").add("", "{1}").add("a", true);
    EXPECT_EQ(map.text(), "map[:{1} B:[x y] a:true b:2 \xc3\xa9:e]");
}

TEST(PlainFormat, HeaderMap) {
    platform::Headers headers;
    headers.add("Set-Cookie", "a");
    headers.add("content-type", "application/json");
    headers.add("set-cookie", "b");
    // The two spellings of set-cookie share one entry, with the values in the order they were
    // added.
    EXPECT_EQ(plain::header_map(headers), "map[Content-Type:[application/json] Set-Cookie:[a b]]");

    const std::vector<std::pair<std::string_view, std::string_view>> fields = {
        {"x-request-id", "1"}, {"date", "Mon"}, {"X-REQUEST-ID", ""}, {"bad name", "v"}};
    // The second x-request-id is empty, which leaves the space in [1 ]. A name with a space in it
    // keeps its spelling, and its small b sorts after the capitals.
    EXPECT_EQ(plain::header_map(fields), "map[Date:[Mon] X-Request-Id:[1 ] bad name:[v]]");
    EXPECT_EQ(plain::header_map(std::span<const std::pair<std::string_view, std::string_view>>()), "map[]");
    // Another server's bytes: escaped, as every console text from outside.
    const std::vector<std::pair<std::string_view, std::string_view>> hostile = {
        {"x-a\x1b", "\x1b]0;t\x07"}, {"location", "/x\xe2\x80\xae\xc2\x85"}};
    // The control byte makes x-a no valid header name, so it is escaped but not capitalised, and
    // sorts after Location.
    EXPECT_EQ(plain::header_map(hostile), "map[Location:[/x\\u202e\\u0085] x-a\\x1b:[\\x1b]0;t\\x07]]");
}

// A letter at the start or after a hyphen becomes a capital and the others small; an underscore
// starts no new word, so x_y gives X_y. A name holding a byte that header names do not allow, such
// as a space, comes back unchanged.
TEST(PlainFormat, CanonicalHeaderName) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-LENGTH", "Content-Length"},
        {"www-authenticate", "Www-Authenticate"},
        {"x--y", "X--Y"},
        {"-a", "-A"},
        {"te", "Te"},
        {"x_y", "X_y"},
        {"1abc", "1abc"},
        {"", ""},
        {"with space", "with space"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(platform::canonical_header_name(name), expected) << name;
    }
}

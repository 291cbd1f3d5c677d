/*
 * Checks the exact text the JSON writers produce: string escaping, number format, key order and
 * nesting. The writers append to a string the caller owns, so tests start from text already there
 * and check that it survives, also when a number that JSON cannot express makes the write fail.
 * Whole values are written with sorted keys, while ObjectWriter keeps the order of its calls. The
 * deepest values the reader accepts are written back on a small thread stack, to show that writing
 * and teardown do not need a stack that grows with depth.
 */
#include "platform/formats/json_form.hpp"
#include "platform/formats/json_read.hpp"
#include "support/whole_texts.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>

#include <boost/json.hpp>

namespace json = platform::json;

namespace {

// The result includes the surrounding quotes, so an empty input gives two characters.
std::string string_form(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

// For finite values only: write_double returns an error that tests true on failure, and that is
// reported here with the value.
std::string double_form(double v) {
    std::string out;
    EXPECT_FALSE(json::write_double(out, v)) << v;
    return out;
}

// Views rather than C strings, so that an input may hold a NUL byte; such a case must give its
// length, as a literal alone would end at the NUL.
struct Case {
    std::string_view input;
    std::string_view expected;
};

}  // namespace

TEST(JsonString, Escapes) {
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string_view("\0", 1), R"("\u0000")"},
        {"\x01\x08\x0b\x0c\x1f", R"("\u0001\u0008\u000b\u000c\u001f")"},
        {"<script>&", R"("\u003cscript\u003e\u0026")"},
        {"/'", R"("/'")"},
        {"\x7f", "\"\x7f\""},
        {" ~", R"(" ~")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        // U+2027 and U+202A sit next to the line separators and stay as they are.
        {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        // The largest code points of each length, and the ends of the surrogate gap.
        {"\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
        {"\xed\x9f\xbf\xee\x80\x80", "\"\xed\x9f\xbf\xee\x80\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(string_form(c.input), c.expected) << c.input;
}

TEST(JsonString, InvalidUtf8BecomesReplacementPerByte) {
    // The literal "a\xbf" is split before "b" because a hex escape takes in every hex digit that
    // follows, and "b" is one.
    const Case cases[] = {
        {"\x80", R"("\ufffd")"},  // lone continuation byte
        {"a\xbf"
         "b",
         R"("a\ufffdb")"},
        {"\xc0\x80", R"("\ufffd\ufffd")"},  // overlong NUL
        {"\xc1\xbf", R"("\ufffd\ufffd")"},
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate D800
        {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},            // surrogate DFFF
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xff\xfe", R"("\ufffd\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated at the end
        {"\xe2\x82z", R"("\ufffd\ufffdz")"},
        {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
        {"\xc3(", R"("\ufffd(")"},
        // A broken sequence does not swallow the valid one that follows.
        {"\xe2\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
        {"\xe2\x80<", R"("\ufffd\ufffd\u003c")"},
    };
    // Failures print the expected text, since these inputs are not valid UTF-8.
    for (const auto& c : cases) EXPECT_EQ(string_form(c.input), c.expected) << c.expected;
}

// Long runs are scanned sixteen bytes at a time: a byte that needs escaping must be caught at every
// offset within a block, and next to a multi-byte character.
TEST(JsonString, EscapesAtEveryOffsetOfALongRun) {
    // Space, DEL and the two-byte character must come through unchanged, which catches a block
    // scan that stops too eagerly as well as one that misses a byte.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"", "\\\""},   {"\\", "\\\\"},           {"<", "\\u003c"},    {">", "\\u003e"},
        {"&", "\\u0026"}, {"\x01", "\\u0001"},      {"\x1f", "\\u001f"}, {" ", " "},
        {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"}, {"\xe2\x80\xa8", "\\u2028"},
    };
    for (const auto& [raw, escaped] : cases) {
        // The filler is 40 bytes in all, so the tested bytes visit every offset of the first two
        // blocks and also the shorter remainder. At offset 15 a multi-byte character straddles two
        // blocks: U+2028 then takes bytes 15 to 17.
        for (std::size_t at = 0; at <= 40; ++at) {
            const std::string before(at, 'a'), after(40 - at, 'z');
            EXPECT_EQ(string_form(before + std::string(raw) + after),
                      "\"" + before + std::string(escaped) + after + "\"")
                << "byte " << int(static_cast<unsigned char>(raw[0])) << " at " << at;
        }
    }
}

TEST(JsonString, AppendsToExistingText) {
    std::string out = "x=";
    json::write_string(out, "a<b");
    EXPECT_EQ(out, R"(x="a\u003cb")");
}

// The two extremes share no 64-bit type, so signed and unsigned values both have to be taken as
// they are. The lowest signed value has no positive counterpart in its own type, which breaks a
// writer that simply negates.
TEST(JsonNumber, Integers) {
    std::string out;
    json::write_integer(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    json::write_integer(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    json::write_integer(out, 0);
    out += ' ';
    json::write_integer(out, std::int64_t{1700018000});
    EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 0 1700018000");
}

// The digits are the fewest that read back as the same double. Magnitudes from 1e-6 up to but not
// including 1e21 are written out plainly, padded with zeros where the digits run out:
// 123456789012345678901 becomes 17 digits and four zeros. Outside that range an exponent is used,
// with a sign either way and no leading zero. Negative zero keeps its sign.
TEST(JsonNumber, DoublesShortestWithPlainRange) {
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {3.0, "3"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789.0, "123456789"},
        {1e-6, "0.000001"},
        {-1e-6, "-0.000001"},
        {9.999e-7, "9.999e-7"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {1e-100, "1e-100"},
        {5e-324, "5e-324"},
        {1e20, "100000000000000000000"},
        {123456789012345678901.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {1.5e300, "1.5e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(double_form(value), expected);
}

// The opening bracket must be all that is left: a failed write adds nothing to the caller's text.
TEST(JsonNumber, NonFiniteIsAnError) {
    const std::pair<double, std::string_view> cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
    };
    for (const auto& [value, message] : cases) {
        std::string out = "[";
        const auto err = json::write_double(out, value);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), message);
        EXPECT_EQ(out, "[");
    }
}

TEST(JsonValue, SortsKeysAndNests) {
    const auto v = boost::json::parse(R"({
        "b": [1, -2, 18446744073709551615, 2.5, true, false, null, "x<y"],
        "a": {"z": {}, "": [], "Z": "up", "\u00e9": 1, "~": 2},
        "a\u0000": 0,
        "ab": 1e21
    })");
    const auto [text, err] = json::to_json(v);
    ASSERT_FALSE(err);
    EXPECT_EQ(text,
              "{\"a\":{\"\":[],\"Z\":\"up\",\"z\":{},\"~\":2,\"\xc3\xa9\":1},\"a\\u0000\":0,"
              "\"ab\":1e+21,\"b\":[1,-2,18446744073709551615,2.5,true,false,null,"
              "\"x\\u003cy\"]}");
}

TEST(JsonValue, SortsEachObjectOfANest) {
    // Objects are reached through arrays as well as through other objects; array elements keep
    // their order while the keys inside them are sorted.
    const auto [text, err] = json::to_json(
        boost::json::parse(R"({"b":{"y":1,"x":{"q":1,"p":[{"n":0,"m":1}]}},"a":[{"d":1,"c":2},{}]})"));
    ASSERT_FALSE(err);
    EXPECT_EQ(text, R"({"a":[{"c":2,"d":1},{}],"b":{"x":{"p":[{"m":1,"n":0}],"q":1},"y":1}})");
}

namespace {

// Runs `f` on a thread whose stack is `bytes` large, as a service thread may have.
void run_on_stack(std::size_t bytes, std::function<void()> f) {
    // A failed assertion returns from this helper alone and the calling test carries on, so a
    // caller has to check for itself that `f` did its work.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            (*static_cast<std::function<void()>*>(p))();
            return nullptr;
        },
        &f);
    // The attributes matter only while the thread is created. Releasing them before the check
    // below covers the failing path too.
    pthread_attr_destroy(&attr);
    ASSERT_EQ(started, 0);
    // The thread works through a pointer to the parameter `f`, so this function must not return
    // before the thread has ended.
    pthread_join(thread, nullptr);
}

// Repeats `open` and `close` `depth` times around `inner`. The nesting reached is `depth` times
// the levels that one `open` adds, which may be more than one.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

}  // namespace

// A value as deep as the reader takes, read on a stack sized for it (as the HTTP client's loop
// reads replies), is written and torn down on a 256 KiB stack, which holds far fewer frames than
// it has levels.
TEST(JsonValue, DeepestReadValueWrittenOnASmallStack) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer gives a new thread its stack elsewhere than pthread_getattr_np reports, so
    // the reader's measure of the stack left is wrong in that build alone.
    GTEST_SKIP() << "the stack left cannot be measured under ThreadSanitizer";
#endif
    // One level is left for the "access_token" object wrapped around each text below. The third
    // pattern opens an array and an object at a time, hence half as many repeats. All are spelled
    // as the writer would spell them, without spaces and with "a" before "b", so the output can be
    // compared with the input.
    const std::string cases[] = {
        nested(json::max_read_depth - 1, "[", "", "]"),
        nested(json::max_read_depth - 1, R"({"a":)", "1", "}"),
        nested((json::max_read_depth - 1) / 2, R"([{"a":)", "null", R"(,"b":0}])"),
    };
    for (const auto& token : cases) {
        // Held outside both threads because it is filled on the large stack and destroyed on the
        // small one.
        std::optional<json::Document> document;
        run_on_stack(json::stack_to_read(json::max_read_depth) + 64 * 1024,
                     [&] { document.emplace(json::read_value(R"({"access_token":)" + token + "}")); });
        // Two conditions: the reading thread ran and filled the optional, and the reader accepted
        // the text.
        ASSERT_TRUE(document && *document);
        run_on_stack(256 * 1024, [&] {
            boost::json::value* value = (*document)->as_object().if_contains("access_token");
            ASSERT_NE(value, nullptr);
            std::optional<boost::json::value> moved(std::move(*value));
            std::string out;
            EXPECT_FALSE(json::write_value(out, *moved));
            // Compared as a plain condition so that a failure prints the two sizes, not two very
            // long texts.
            EXPECT_TRUE(out == token) << "written " << out.size() << " bytes of " << token.size();
            // Both resets belong inside this function: a document left to the end of the loop body
            // would be torn down on the test's own stack, and the small one would go untested.
            moved.reset();
            document.reset();
        });
    }
    // Two levels deeper than the bare texts above, and one past what the reader takes.
    EXPECT_FALSE(json::read_value(nested(json::max_read_depth + 1, "[", "", "]")));
}

TEST(JsonValue, RepeatedKeyKeepsLastValue) {
    // The parser already drops the first "k", so the writer receives two members and has only to
    // sort them.
    const auto [text, err] = json::to_json(boost::json::parse(R"({"k":1,"j":0,"k":2})"));
    ASSERT_FALSE(err);
    EXPECT_EQ(text, R"({"j":0,"k":2})");
}

TEST(JsonValue, ScalarsAtTopLevel) {
    const std::pair<boost::json::value, std::string_view> cases[] = {
        {nullptr, "null"}, {true, "true"}, {"a&b", R"("a\u0026b")"}, {std::int64_t{-7}, "-7"}, {0.5, "0.5"},
    };
    for (const auto& [value, expected] : cases) {
        const auto [text, err] = json::to_json(value);
        EXPECT_FALSE(err);
        EXPECT_EQ(text, expected);
    }
}

TEST(JsonValue, NonFiniteInsideFails) {
    boost::json::object inner;
    inner["x"] = std::nan("");
    // The bad number sits behind an array element and two levels of nesting, so a writer working
    // front to back has output to take back by the time it meets it.
    boost::json::value v = boost::json::object{{"a", boost::json::array{1, inner}}};
    const auto [text, err] = json::to_json(v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "json: unsupported value: NaN");
    EXPECT_EQ(text, "");
    std::string out = "[";
    // Both entry points are checked: to_json gives an empty text beside the error, and write_value
    // leaves the caller's text as it was.
    EXPECT_TRUE(json::write_value(out, v));
    EXPECT_EQ(out, "[");
}

TEST(JsonObjectWriter, KeepsFieldOrder) {
    std::string out;
    json::ObjectWriter o(out);
    // key() gives back the text to append to, so each key is followed by exactly one write for its
    // value. An empty string or an empty array is still written as a member.
    json::write_string(o.key("sub"), "a<b");
    json::write_string(o.key("idEntreprise"), "");
    json::write_string_array(o.key("roles"), std::vector<std::string>{"R1", "R2"});
    json::write_string_array(o.key("none"), std::vector<std::string>{});
    json::write_integer(o.key("exp"), std::int64_t{1700018000});
    // The closing brace comes from close(), so the text is not complete JSON before this call.
    o.close();
    EXPECT_EQ(out, R"({"sub":"a\u003cb","idEntreprise":"","roles":["R1","R2"],"none":[],)"
                   R"("exp":1700018000})");
}

// The writer appends to what the text holds already, and a record without members is still one.
TEST(JsonObjectWriter, AppendsAfterTextWithOrWithoutMembers) {
    std::string out = "[";
    // Opened and closed at once, which must give "{}". Commas between records are the caller's to
    // add; those between members come from the writer.
    json::ObjectWriter(out).close();
    out += ',';
    json::ObjectWriter one(out);
    json::write_bool(one.key("a"), true);
    one.close();
    out += ',';
    json::ObjectWriter two(out);
    json::write_integer(two.key("a_b"), -1);
    // An object as a member's value: the inner writer appends to the same text and has to be
    // closed before the outer one goes on.
    json::ObjectWriter(two.key("inner")).close();
    two.close();
    out += ']';
    EXPECT_EQ(out, R"([{},{"a":true},{"a_b":-1,"inner":{}}])");
}

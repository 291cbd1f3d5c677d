/*
 * Checks the reading and writing of form data: query strings, url-encoded and multipart bodies,
 * media types, and the memory that held bodies are counted against. Bodies go through a
 * FormBodyReader, which is made from method and content type, fed in pieces, and then finished for
 * its fields and asked for its fault. Most tables pair an input with the exact fields or the exact
 * fault text, where a fault comes with no fields. Several tests feed one body in different pieces,
 * because the result must not depend on where the input is cut. The memory tests share one
 * process-wide count, so what they hold must be given back before the next one starts.
 */
#include "platform/formats/form_body.hpp"
#include "platform/formats/form_encoding.hpp"
#include "platform/formats/media_type.hpp"
#include "platform/formats/multipart.hpp"
#include "platform/formats/query.hpp"
#include "support/forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

using platform::FormBodyReader;
using platform::FormValues;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// Feeds `body` in pieces of `chunk` bytes (0: all at once).
FormValues read_body(std::string_view method, std::optional<std::string_view> content_type,
                     std::string_view body, std::size_t chunk = 0,
                     std::optional<platform::FormError>* fault = nullptr) {
    FormBodyReader reader(method, content_type);
    // One more than the size makes a single step cover the body, and keeps the step above zero for
    // an empty body, where a step of zero would be wrong. An empty body is not fed at all, only
    // finished.
    if (chunk == 0) chunk = body.size() + 1;
    for (std::size_t i = 0; i < body.size(); i += chunk) reader.feed(body.substr(i, chunk));
    // finish() must come before fault(), since some faults show up only at the end of the body.
    // The fields are copied into strings of their own because they leave this function while the
    // reader does not.
    FormValues values = platform::copied(reader.finish());
    if (fault != nullptr) *fault = reader.fault();
    return values;
}

// The boundary "XyZ" is the one that text_part and sample_body write; the three have to change
// together.
FormValues read_multipart(std::string_view body, std::size_t chunk = 0,
                          std::optional<platform::FormError>* fault = nullptr) {
    return read_body("POST", "multipart/form-data; boundary=XyZ", body, chunk, fault);
}

// "" for no fault, else the fault's text after "413 " or "400 ".
std::string fault_text(const std::optional<platform::FormError>& fault) {
    if (!fault) return "";
    return (fault->too_large ? "413 " : "400 ") + fault->what;
}

// The fault of a multipart body, as fault_text gives it.
std::string multipart_fault(std::string_view body, std::size_t chunk = 0) {
    std::optional<platform::FormError> fault;
    read_multipart(body, chunk, &fault);
    return fault_text(fault);
}

// Gives one part without the closing delimiter, so parts can be joined and the caller adds
// "--XyZ--". The last line break belongs to the delimiter that follows, not to the value. The name
// goes between the quotes unescaped, so it must not hold a quote itself.
std::string text_part(std::string_view name, std::string_view value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n";
}

}  // namespace

// A piece with a broken escape or a ';' is dropped alone and the others stay: "a=1;b=2&c=3&d;=4"
// leaves just c=3. Empty pieces between '&' are skipped, but "=" counts as a field with empty name
// and value. Only the first '=' splits, so "a=b=c" has the value "b=c".
TEST(LenientQueryTest, Cases) {
    const struct {
        std::string_view raw;
        FormValues want;
    } cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&b=2&a=3&a=4", {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"a", "4"}}},
        {"a=x+y&b=x%20y&c%2B=%2B", {{"a", "x y"}, {"b", "x y"}, {"c+", "+"}}},
        {"%FF=%ff&z=%00", {{"\xff", "\xff"}, {"z", std::string(1, '\0')}}},
        {"a=%zz&b=2&%zz=3&c=%&d=%4&e=4", {{"b", "2"}, {"e", "4"}}},
        {"a=1;b=2&c=3&d;=4", {{"c", "3"}}},
        {"&&a=1&&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"a&b=", {{"a", ""}, {"b", ""}}},
        {"=x&=", {{"", "x"}, {"", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"", {}},
        {"&", {}},
        {"\xe2\x82\xac=caf\xc3\xa9", {{"\xe2\x82\xac", "caf\xc3\xa9"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::lenient_query(c.raw), c.want) << c.raw;
}

// Gives the first value that can be read, so "code=%zz&code=2" yields "2". The name is decoded
// before it is compared. A field without a value gives an empty string, which is not the same as
// the nullopt of a field that is absent.
TEST(FirstQueryValueTest, Cases) {
    const struct {
        std::string_view raw;
        std::optional<std::string> want;
    } cases[] = {
        {"code=abc", "abc"},
        {"code=", ""},
        {"code", ""},
        {"state=1", std::nullopt},
        {"", std::nullopt},
        {"codex=1&xcode=2", std::nullopt},
        {"code=1&code=2", "1"},
        {"co%64e=a+b%26", "a b&"},
        {"code=%zz&code=2", "2"},
        {"code=1;x&code=2", "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::first_query_value(c.raw, "code"), c.want) << c.raw;
}

// The first fault from the left is reported, under the label passed in as "q". A field name
// appears decoded, so "s%65cret=%" is reported as "secret"; when the name itself cannot be read,
// the message speaks of a field name without quoting it. Empty pieces are no fault.
TEST(QueryFaultTest, Cases) {
    const struct {
        std::string_view raw;
        std::string_view want;  // "" when the query reads whole
    } cases[] = {
        {"a=1&b=x+y%20z&&c&=d&", ""},
        {"secret=fifty%off", "400 q: field \"secret\" has an invalid escape"},
        {"a=1&secret=abc%zz", "400 q: field \"secret\" has an invalid escape"},
        {"s%65cret=%", "400 q: field \"secret\" has an invalid escape"},
        {"secret=%4", "400 q: field \"secret\" has an invalid escape"},
        {"%zz=1", "400 q: a field name has an invalid escape"},
        {"secret=a;b", "400 q: field \"secret\" holds a ';'"},
        {"a;b=c", "400 q: a field name holds a ';'"},
        {";", "400 q: a field name holds a ';'"},
        {"a=%zz&b=1;2", "400 q: field \"a\" has an invalid escape"},
    };
    for (const auto& c : cases) {
        const auto fault = platform::query_fault(c.raw, "q");
        const std::string got = fault ? (fault->too_large ? "413 " : "400 ") + fault->what : "";
        EXPECT_EQ(got, c.want) << c.raw;
    }
    std::string many = "a=1";
    // Counting from 1, since `many` already holds one field: this ends at exactly the limit, which
    // is still accepted.
    for (std::size_t i = 1; i < platform::max_query_fields; ++i) many += "&a=1";
    EXPECT_FALSE(platform::query_fault(many, "q"));
    // A bare '&' adds only an empty piece, yet it takes the query past the limit. The limit goes
    // by the pieces between the separators, not by the fields that come out.
    const auto fault = platform::query_fault(many + "&", "q");
    ASSERT_TRUE(fault);
    EXPECT_TRUE(fault->too_large);
    EXPECT_EQ(fault->what, "q: more than 10000 fields");
}

// Read whole, every field is kept in order; one unusable piece leaves no field at all.
TEST(ReadQueryTest, AllFieldsOrNone) {
    const auto [fields, fault] = platform::read_query("state=a+b%2Fc&&iss=https%3A%2F%2Fx&state=", "q");
    EXPECT_FALSE(fault);
    EXPECT_EQ(fields, (FormValues{{"state", "a b/c"}, {"iss", "https://x"}, {"state", ""}}));
    // The unusable piece stands last, alone and first, so a good field is lost both when it was
    // read before the fault and when it comes after it.
    for (const std::string_view raw : {"state=a&code_verifier=%zz", "state=a;b", "%=1&state=a"}) {
        const auto [none, why] = platform::read_query(raw, "q");
        EXPECT_TRUE(none.empty()) << raw;
        ASSERT_TRUE(why) << raw;
        EXPECT_FALSE(why->too_large) << raw;
    }
}

// A special byte reads the same wherever it stands in a text longer than the sixteen bytes the
// reader looks at in one step: each one put at every place of a long value, at the end included.
TEST(ReadQueryTest, SpecialByteAtEveryPlace) {
    // Forty bytes span two steps of sixteen and a rest of eight. The filler 'v' is no hex digit,
    // so "%" and "%4" stay broken escapes whatever follows them.
    const std::string value(40, 'v');
    const struct {
        std::string_view special;
        // The fields of "k=" + value with the special at `at` in place of one 'v', or the fault.
        FormValues (*fields)(const std::string& before, const std::string& after);
        std::string_view fault;
    } cases[] = {
        {"&",
         [](const std::string& b, const std::string& a) {
             // What follows the '&' becomes a second field, with the rest of the text as its name
             // and no value. At the last place nothing follows, and the empty piece is skipped.
             FormValues f{{"k", b}};
             if (!a.empty()) f.emplace_back(a, "");
             return f;
         },
         ""},
        {"=",
         [](const std::string& b, const std::string& a) {
             // The '=' after "k" has already split name and value, so a later one is part of the
             // value.
             return FormValues{{"k", b + "=" + a}};
         },
         ""},
        {"+",
         [](const std::string& b, const std::string& a) {
             return FormValues{{"k", b + " " + a}};
         },
         ""},
        {"%41",
         [](const std::string& b, const std::string& a) {
             return FormValues{{"k", b + "A" + a}};
         },
         ""},
        {";", nullptr, "q: field \"k\" holds a ';'"},
        {"%4", nullptr, "q: field \"k\" has an invalid escape"},
        {"%", nullptr, "q: field \"k\" has an invalid escape"},
    };
    for (const auto& c : cases) {
        // The last place is value.size(), where `after` is empty and the special ends the text.
        // The special is put between the two halves, so `raw` is the 42 bytes of "k=" and value
        // plus the special.
        for (std::size_t at = 0; at <= value.size(); ++at) {
            const std::string before = value.substr(0, at), after = value.substr(at);
            const std::string raw = "k=" + before + std::string(c.special) + after;
            const auto [fields, fault] = platform::read_query(raw, "q");
            EXPECT_EQ(fault ? fault->what : "", c.fault) << raw;
            EXPECT_EQ(fields, c.fields ? c.fields(before, after) : FormValues()) << raw;
            // The same text as a body, announced and fed in one piece, has to give the same fields
            // as the query reader, which means none in the rows with a fault.
            FormBodyReader reader("POST", "application/x-www-form-urlencoded");
            reader.expect_length(raw.size());
            reader.feed(raw);
            EXPECT_EQ(platform::copied(reader.finish()), fields) << raw;
        }
    }
}

// A request without query or body form has no fault. The query is checked from raw_query at the
// time of the call, while a fault of the body is one stored in the request earlier.
TEST(FormFaultTest, BodyFirstThenQuery) {
    platform::Request r;
    EXPECT_FALSE(platform::form_fault(r));
    r.raw_query = "sub=%zz";
    EXPECT_EQ(platform::form_fault(r)->what, "query string: field \"sub\" has an invalid escape");
    // The query is still broken here, so the answer shows that the body's fault is reported ahead
    // of the query's.
    r.body_form_error = platform::FormError{true, "form body: too big"};
    EXPECT_EQ(platform::form_fault(r)->what, "form body: too big");
}

// Letters, digits and "-_.~" stay, a space becomes '+', and other bytes become '%' with two
// upper-case hex digits. Escaping goes byte by byte, so a character of three bytes gives three
// escapes, and NUL and invalid UTF-8 are escaped as well.
TEST(QueryEscapeTest, Cases) {
    const struct {
        std::string_view in;
        std::string_view want;
    } cases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b", "a+b"},
        {"a&b=c+d%", "a%26b%3Dc%2Bd%25"},
        {"http://127.0.0.1:8080/callback", "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback"},
        {"\xe2\x80\xa8", "%E2%80%A8"},
        {std::string_view("\xff\0\n*'!", 6), "%FF%00%0A%2A%27%21"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::query_escape(c.in), c.want) << c.in;
}

TEST(QueryEscapeTest, EncodeFormKeepsOrderAndRoundTrips) {
    // Chosen to break a careless writer: an '&' within a value, an empty value, a name that is
    // itself "=", and a byte that is not UTF-8 next to a '+'. Reading the text back must give the
    // same list in the same order.
    const FormValues values = {{"client_id", "a-b"}, {"code", "x y&z"}, {"a", ""}, {"=", "\xff+"}};
    const auto body = platform::encode_form(values);
    EXPECT_EQ(body, "client_id=a-b&code=x+y%26z&a=&%3D=%FF%2B");
    EXPECT_EQ(platform::read_query(body, "form").first, values);
    EXPECT_EQ(platform::encode_form({}), "");
}

// A field in the body hides the same name in the query even when its value is empty, so "empty"
// gives "" and not "q". A query value with a broken escape reads as empty, just like an absent
// one; form_value does not tell the caller which it was.
TEST(FormValueTest, BodyBeforeQueryFirstValueWins) {
    platform::Request r;
    r.body_form = {{"sub", "body1"}, {"sub", "body2"}, {"empty", ""}};
    r.raw_query = "sub=query&id=q1&id=q2&empty=q&bad=%zz&esc=a%40b+c&long=" + std::string(40, 'x') + "%21";
    EXPECT_EQ(platform::form_value(r, "sub").text(), "body1");
    EXPECT_EQ(platform::form_value(r, "id").text(), "q1");
    EXPECT_EQ(platform::form_value(r, "empty").text(), "");
    EXPECT_EQ(platform::form_value(r, "bad").text(), "");
    EXPECT_EQ(platform::form_value(r, "absent").text(), "");
    // A decoded value is held by the value itself, short or long, also once moved.
    std::vector<platform::FormValue> moved;
    // The vector grows with these calls and moves the values it already holds, so a value whose
    // text pointed into its own old place would be caught here.
    moved.push_back(platform::form_value(r, "esc"));
    moved.push_back(platform::form_value(r, "long"));
    moved.emplace_back(platform::form_value(r, "sub"));
    EXPECT_EQ(moved[0].text(), "a@b c");
    EXPECT_EQ(moved[1].text(), std::string(40, 'x') + "!");
    EXPECT_EQ(moved[2].text(), "body1");
    // The value from the body shares its bytes with r.body_form, so the request must outlive it
    // and its body form must stay unchanged meanwhile.
    EXPECT_EQ(moved[2].text().data(), r.body_form[0].second.data()) << "a view of the form";
}

// Parameter names come out in lower case, and two that differ only in case are refused as
// duplicates. In a quoted value a backslash before a quote is removed, but one before 'c' is kept.
// A single ';' may end the text; an empty parameter between two may not.
TEST(FormMediaTypeTest, Cases) {
    using Params = std::vector<std::pair<std::string, std::string>>;
    const struct {
        std::string_view in;
        std::optional<std::string> type;
        Params params;
    } cases[] = {
        {"text/plain", "text/plain", {}},
        {" Multipart/Form-Data ; Boundary=\"a b;c\" ;charset=utf-8;",
         "multipart/form-data",
         {{"boundary", "a b;c"}, {"charset", "utf-8"}}},
        {"form-data; name=\"a\\\"b\\c\"; filename=x.txt",
         "form-data",
         {{"name", "a\"b\\c"}, {"filename", "x.txt"}}},
        {"form-data; name=\"\"", "form-data", {{"name", ""}}},
        {"", std::nullopt, {}},
        {"text/", std::nullopt, {}},
        {"text /plain", std::nullopt, {}},
        {"text/plain x", std::nullopt, {}},
        {"text/plain;;a=1", std::nullopt, {}},
        {"text/plain; a", std::nullopt, {}},
        {"text/plain; a=", std::nullopt, {}},
        {"text/plain; a=\"x", std::nullopt, {}},
        {"text/plain; a=\"x\ry\"", std::nullopt, {}},
        {"text/plain; a=1; A=2", std::nullopt, {}},
        {"text/plain; a=b c", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto m = platform::parse_media_type(c.in);
        ASSERT_EQ(m.has_value(), c.type.has_value()) << c.in;
        if (!m) continue;
        EXPECT_TRUE(m->is(*c.type)) << c.in;
        // The type is kept in the case it was sent in, while is() ignores case. Code that compares
        // `type` directly would miss "Multipart/Form-Data".
        EXPECT_NE(c.in.find(m->type), std::string_view::npos) << "the type as sent: " << c.in;
        EXPECT_EQ(m->params, c.params) << c.in;
    }
}

// A body is read as a form only for POST, PUT and PATCH, spelled in upper case, with a form
// content type. Other bodies are ignored without a fault, even when their parameters are broken:
// "text/plain; a" is not a form, and a GET has no form body to read.
TEST(FormBodyReaderTest, ChoosesByMethodAndContentType) {
    const struct {
        std::string_view method;
        std::optional<std::string_view> content_type;
        bool read;
    } cases[] = {
        {"POST", "application/x-www-form-urlencoded", true},
        {"PUT", "application/x-www-form-urlencoded; charset=UTF-8", true},
        {"PATCH", "APPLICATION/X-WWW-Form-UrlEncoded", true},
        {"POST", "application/x-www-form-urlencoded;", true},
        {"GET", "application/x-www-form-urlencoded", false},
        {"DELETE", "application/x-www-form-urlencoded", false},
        {"post", "application/x-www-form-urlencoded", false},
        {"POST", "text/plain", false},
        {"POST", "application/json", false},
        {"POST", std::nullopt, false},
        {"POST", "text/plain; a", false},
        {"POST", "text/plain; a=1; a=2", false},
        {"POST", "application/x-www-form-urlencodedx; a", false},
        {"GET", "application/x-www-form-urlencoded; a", false},
    };
    for (const auto& c : cases) {
        std::optional<platform::FormError> fault;
        const auto got = read_body(c.method, c.content_type, "a=1&b=2", 0, &fault);
        EXPECT_EQ(got.size(), c.read ? 2u : 0u) << c.method << " " << c.content_type.value_or("-");
        EXPECT_FALSE(fault) << c.method << " " << c.content_type.value_or("-");
    }
}

// Here the type does name a form, so broken parameters are a fault instead of a reason to ignore
// the body: the sender meant a form, and dropping it quietly would look like a form without
// fields.
TEST(FormBodyReaderTest, UnreadableFormContentTypeIsAFault) {
    const std::string_view cases[] = {
        "application/x-www-form-urlencoded; charset",
        "application/x-www-form-urlencoded; charset=",
        "application/x-www-form-urlencoded; =utf-8",
        "application/x-www-form-urlencoded; a=1; a=2",
        "application/x-www-form-urlencoded; a=1; A=2",
        "application/x-www-form-urlencoded x",
        "application/x-www-form-urlencoded; a=\"x",
        " Application/X-WWW-Form-UrlEncoded ;;",
        "multipart/form-data; boundary=a; boundary=b",
        "multipart/form-data; boundary",
        "multipart/form-data; =XyZ",
        "Multipart/Form-Data; boundary=XyZ; x",
    };
    for (const auto& content_type : cases) {
        std::optional<platform::FormError> fault;
        const auto got = read_body("POST", content_type, "a=1&b=2", 0, &fault);
        EXPECT_TRUE(got.empty()) << content_type;
        EXPECT_EQ(fault_text(fault), "400 form body: unreadable Content-Type") << content_type;
        FormBodyReader reader("POST", content_type);
        EXPECT_FALSE(reader.refused()) << content_type;  // read to its end, then answered
    }
}

// The limit counts the raw bytes of the body, names and separators included. Of 10485760 bytes the
// prefix takes 6, which leaves b a value of 10485754; one byte more and both fields are gone.
TEST(FormBodyReaderTest, UrlEncodedSizeLimit) {
    const std::string prefix = "a=1&b=";
    const struct {
        std::size_t size;
        std::size_t fields;
        std::string_view fault;
    } cases[] = {
        {10 * MiB, 2, ""},
        {10 * MiB + 1, 0, "413 form body: larger than 10485760 bytes"},
    };
    for (const auto& c : cases) {
        const std::string body = prefix + std::string(c.size - prefix.size(), 'x');
        std::optional<platform::FormError> fault;
        // Pieces of 64 KiB fill 10 MiB exactly, so in the second row the limit is passed by a last
        // piece of a single byte.
        const auto got = read_body("POST", "application/x-www-form-urlencoded", body, 64 * 1024, &fault);
        EXPECT_EQ(fault_text(fault), c.fault) << c.size;
        ASSERT_EQ(got.size(), c.fields) << c.size;
        if (got.empty()) continue;
        EXPECT_EQ(got[0], (std::pair<std::string, std::string>("a", "1")));
        EXPECT_EQ(got[1].second.size(), c.size - prefix.size());
    }
    // Refused as soon as the limit is passed, and later pieces do not bring the body back.
    FormBodyReader reader("POST", "application/x-www-form-urlencoded");
    reader.feed(std::string(10 * MiB, 'x'));
    EXPECT_FALSE(reader.refused());
    // The byte that passes the limit. Exactly 10 MiB was still accepted, so the comparison has to
    // stay strict.
    reader.feed("x");
    EXPECT_TRUE(reader.refused());
    reader.feed("&a=1");
    EXPECT_TRUE(reader.finish().empty());

    // A length announced past the limit is refused before any byte comes.
    for (std::uint64_t length : {10 * MiB, 10 * MiB + 1}) {
        FormBodyReader announced("POST", "application/x-www-form-urlencoded");
        announced.expect_length(length);
        EXPECT_EQ(announced.refused(), length > 10 * MiB) << length;
    }
    // 1 GiB is far beyond both the 10 MiB of a url-encoded body and the 32 MiB of multipart text,
    // so an announced length alone must not refuse a multipart body.
    FormBodyReader file("POST", "multipart/form-data; boundary=XyZ");
    file.expect_length(1 << 30);  // file parts are not held: any length may come
    EXPECT_FALSE(file.refused());
}

// A body gets the same fault texts as a query string, under the label "form body", and also loses
// its good fields when one is bad. A '&' at the end is no fault.
TEST(FormBodyReaderTest, UrlEncodedFaults) {
    const struct {
        std::string_view body;
        std::string_view want;
    } cases[] = {
        {"sub=a&secret=fifty%off", "form body: field \"secret\" has an invalid escape"},
        {"sub=a;b", "form body: field \"sub\" holds a ';'"},
        {"sub=ok&", ""},
    };
    for (const auto& c : cases) {
        std::optional<platform::FormError> fault;
        const auto got = read_body("POST", "application/x-www-form-urlencoded", c.body, 0, &fault);
        EXPECT_EQ(fault ? fault->what : "", c.want) << c.body;
        if (fault) {
            EXPECT_TRUE(got.empty()) << c.body;
        }
    }
    std::string many = "f=1";
    // Starts at 0, so with the field already there this makes one more than the limit.
    for (std::size_t i = 0; i < platform::max_query_fields; ++i) many += "&f=1";
    std::optional<platform::FormError> fault;
    EXPECT_TRUE(read_body("POST", "application/x-www-form-urlencoded", many, 0, &fault).empty());
    ASSERT_TRUE(fault);
    EXPECT_TRUE(fault->too_large);
}

// A body announced and come whole in one piece is read where it lies: it must read as the same
// body in pieces does, its faults included, and a fault is the request's to answer at its end,
// not a refusal that ends the connection while the body is read.
TEST(FormBodyReaderTest, WholeAnnouncedBodyReadsAsPieces) {
    std::string many = "f=1";
    for (std::size_t i = 0; i < platform::max_query_fields; ++i) many += "&f=1";
    // One good body, one for each kind of fault, one with neither fields nor fault, and one with a
    // field too many.
    const std::string bodies[] = {"sub=alice%40example.com&secret=s+t", "sub=a&secret=fifty%off", "sub=a;b",
                                  "&&", many};
    for (const std::string& body : bodies) {
        std::optional<platform::FormError> want_fault;
        // The reference result: one byte at a time and with no length announced, so the reader
        // cannot take the body as a whole.
        const FormValues want = read_body("POST", "application/x-www-form-urlencoded", body, 1, &want_fault);
        // Declared before the reader that is given its address, so it is destroyed after it.
        platform::HeldMemory held;
        FormBodyReader reader("POST", "application/x-www-form-urlencoded", &held);
        reader.expect_length(body.size());
        reader.feed(body);
        EXPECT_FALSE(reader.refused()) << body.substr(0, 40);
        // A fault in the text is not known yet, though the whole body has been fed; finish() finds
        // it.
        EXPECT_FALSE(reader.fault()) << body.substr(0, 40);
        EXPECT_EQ(platform::copied(reader.finish()), want) << body.substr(0, 40);
        EXPECT_EQ(fault_text(reader.fault()), fault_text(want_fault)) << body.substr(0, 40);
        if (!want.empty()) {
            EXPECT_GT(held.held(), 0u) << "the fields are counted: " << body.substr(0, 40);
        }
    }
}

// A reader with a HeldMemory counts what it keeps and gives up once the process-wide budget
// refuses more. That is reported by over_budget(), and the body then has no fields.
TEST(FormBodyReaderTest, CountsWhatItHoldsAgainstTheBudget) {
    platform::HeldMemory others;
    // Takes everything but the reserve and 1 MiB. A body larger than a request's allowance cannot
    // use the reserve, so about 1 MiB is what the readers below can get.
    ASSERT_TRUE(others.add(platform::memory_budget - platform::small_request_reserve - MiB));
    const std::string chunk(64 * 1024, 'x');
    {
        platform::HeldMemory held;
        FormBodyReader reader("POST", "application/x-www-form-urlencoded", &held);
        // The loop that follows also stops at 4 MiB, so a reader that failed to notice the budget
        // would fail the test rather than run on.
        reader.feed("a=");
        while (!reader.over_budget() && held.held() < 4 * MiB) reader.feed(chunk);
        EXPECT_TRUE(reader.over_budget());
        EXPECT_TRUE(reader.finish().empty());
        EXPECT_LE(held.held(), MiB);
    }
    {
        platform::HeldMemory held;
        FormBodyReader reader("POST", "multipart/form-data; boundary=XyZ", &held);
        // A part without a filename is text and has to be held, so it runs into the budget as a
        // url-encoded body does. The bytes of a file part would not.
        reader.feed("--XyZ\r\nContent-Disposition: form-data; name=t\r\n\r\n");
        while (!reader.over_budget() && held.held() < 4 * MiB) reader.feed(chunk);
        EXPECT_TRUE(reader.over_budget());
    }
    // Once the others are gone, the same body fits.
    others.release();
    platform::HeldMemory held;
    FormBodyReader reader("POST", "application/x-www-form-urlencoded", &held);
    reader.feed("a=");
    // 2 MiB in all, twice the room there was while the other holder was there.
    for (int i = 0; i < 32; ++i) reader.feed(chunk);
    EXPECT_FALSE(reader.over_budget());
    EXPECT_EQ(reader.finish().size(), 1u);
    // The process-wide count equals what this one holder has, so the holders in the two blocks
    // above gave their bytes back when they were destroyed.
    EXPECT_EQ(platform::memory_held(), held.held());
}

// The last part of the budget is kept for holders that stay within one request's allowance, so
// large bodies cannot shut out small ones. A refused add() changes nothing, and bytes given back
// can be taken by another holder at once.
TEST(HeldMemoryTest, TheReserveIsForSmallHolders) {
    const std::size_t allowance = platform::request_memory_allowance;
    const std::size_t budget = platform::memory_budget;
    const std::size_t reserve = platform::small_request_reserve;
    platform::HeldMemory large, other, small;
    // Goes right up to the reserve, which is as far as a holder beyond its allowance can go.
    ASSERT_TRUE(large.add(budget - reserve));
    EXPECT_FALSE(other.add(allowance + 1));  // beyond an allowance: not from the reserve
    EXPECT_EQ(other.held(), 0u);
    // As many small holders as the reserve has allowances. The total below meets the budget
    // exactly, so the reserve must be a whole multiple of the allowance.
    std::vector<platform::HeldMemory> smalls(reserve / allowance);
    for (auto& s : smalls) EXPECT_TRUE(s.add(allowance));  // within one: until the reserve is gone
    EXPECT_EQ(platform::memory_held(), budget);
    EXPECT_FALSE(small.add(1));
    // Destroying a holder gives back what it had, without a call to release().
    smalls.pop_back();
    EXPECT_TRUE(small.add(allowance));
    // Makes room for exactly ten bytes, which another holder then takes; the total is at the
    // budget again.
    large.remove(10);
    EXPECT_TRUE(other.add(10));
    EXPECT_FALSE(other.add(allowance));  // that would take it past its allowance
    EXPECT_EQ(other.held(), 10u);
    platform::HeldMemory moved = std::move(other);  // what is counted goes with it
    EXPECT_EQ(other.held(), 0u);
    EXPECT_EQ(moved.held(), 10u);
    large.release();
    smalls.clear();
    small.release();
    moved.release();
    EXPECT_EQ(platform::memory_held(), 0u);
    // The large holder could go this far only because the others gave everything back. It is also
    // a holder that was moved from, which can be used again.
    EXPECT_TRUE(other.add(budget - reserve));
}

namespace {
// Lives outside the test so that the callback can count without capturing anything.
int pressure_reports = 0;
}

TEST(HeldMemoryTest, PressureIsReportedOnceTheReserveIsUsedOrBytesAreRefused) {
    // Set again here so that the counts below hold when the test runs more than once in a process.
    pressure_reports = 0;
    platform::on_memory_pressure([] { ++pressure_reports; });
    platform::HeldMemory large, small;
    // Using the budget up to the reserve is normal and reports nothing; the first byte beyond it
    // does.
    ASSERT_TRUE(large.add(platform::memory_budget - platform::small_request_reserve));
    EXPECT_EQ(pressure_reports, 0);
    EXPECT_TRUE(small.add(1));  // into the reserve
    EXPECT_EQ(pressure_reports, 1);
    // This holder is far past its allowance, so it is refused although the reserve still has room,
    // and the refusal is a report of its own.
    EXPECT_FALSE(large.add(1));
    EXPECT_EQ(pressure_reports, 2);
    // The registration outlasts the test, so it is removed to keep later tests from calling back
    // into this counter.
    platform::on_memory_pressure(nullptr);
}

namespace {

// Holds the forms a reader must accept: text before the first and after the last delimiter, spaces
// and a tab after a delimiter, a header name in lower case, a name without quotes, and a header
// without a value. The file and the "secret" text contain near misses, such as "--XyZnot",
// "--XyZ-x" and a "--XyZ" that follows a lone carriage return, which must pass as content.
const std::string sample_body =
    "preamble line\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"sub\"\r\n"
    "\r\n"
    "alice\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "file\r\n--XyZnot\r\n--XyZ-\r\n\r\n"
    "--XyZ \t\r\n"
    "content-disposition: form-data; name=secret\r\n"
    "X-Other:\r\n"
    "\r\n"
    "line1\r\n--not-the-boundary\r\n--XyZnot\r\n--XyZ-x\r\n-\r--XyZ\r\n\r\nend\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"sub\"\r\n"
    "\r\n"
    "bob\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";

// "upload" is missing because a part with a filename is a file and is skipped. An empty filename
// does not make a file, so "empty" is kept, and both fields named "sub" stay in their order.
const FormValues sample_fields = {
    {"sub", "alice"},
    {"secret", "line1\r\n--not-the-boundary\r\n--XyZnot\r\n--XyZ-x\r\n-\r--XyZ\r\n\r\nend"},
    {"empty", ""},
    {"sub", "bob"},
};

}  // namespace

TEST(MultipartTest, TextFieldsInOrderAtEverySplit) {
    // 0 feeds the body at once and 1 cuts it between all bytes; the odd sizes make the cuts drift
    // across the delimiters.
    for (std::size_t chunk : {0, 1, 2, 3, 5, 7, 64}) {
        EXPECT_EQ(read_multipart(sample_body, chunk), sample_fields) << "chunk " << chunk;
    }
    // Every split into two pieces, since a delimiter may break at any byte.
    for (std::size_t cut = 0; cut <= sample_body.size(); ++cut) {
        FormBodyReader reader("POST", "multipart/form-data; boundary=XyZ");
        reader.feed(std::string_view(sample_body).substr(0, cut));
        reader.feed(std::string_view(sample_body).substr(cut));
        EXPECT_EQ(platform::copied(reader.finish()), sample_fields) << "cut " << cut;
    }
}

// The parameter name may be in any case and its value quoted, but the boundary itself is compared
// exactly. With "xyz" no delimiter is ever found, so the body reads as cut short instead of as one
// without a boundary.
TEST(MultipartTest, BoundaryFromContentType) {
    // Ends right after the closing delimiter, with no line break, which is enough for a complete
    // body.
    const std::string body = text_part("a", "1") + "--XyZ--";
    const struct {
        std::optional<std::string_view> content_type;
        bool read;
        std::string_view fault;
    } cases[] = {
        {"multipart/form-data; boundary=XyZ", true, ""},
        {"multipart/form-data; boundary=\"XyZ\"", true, ""},
        {"Multipart/Form-Data; charset=utf-8; BOUNDARY=XyZ", true, ""},
        {"multipart/form-data; boundary=XyZ;", true, ""},
        {"multipart/form-data", false, "multipart body: no boundary"},
        {"multipart/form-data; boundary=\"\"", false, "multipart body: no boundary"},
        {"multipart/form-data; boundary=xyz", false, "multipart body: cut short"},
        // Not a form: ignored as any other body. A form whose media type cannot be read: refused.
        {"multipart/mixed; boundary=XyZ", false, ""},
        {"multipart/form-data; boundary=XyZ; boundary=XyZ", false, "form body: unreadable Content-Type"},
    };
    for (const auto& c : cases) {
        std::optional<platform::FormError> fault;
        EXPECT_EQ(read_body("POST", c.content_type, body, 0, &fault).size(), c.read ? 1u : 0u)
            << c.content_type.value_or("-");
        EXPECT_EQ(fault ? fault->what : "", c.fault) << c.content_type.value_or("-");
        if (fault) {
            EXPECT_FALSE(fault->too_large);
        }
    }
    EXPECT_TRUE(read_body("GET", "multipart/form-data; boundary=XyZ", body).empty());

    // RFC 2046 allows 70 characters.
    const struct {
        std::size_t length;
        std::size_t fields;
        std::string_view fault;
    } lengths[] = {
        {70, 1, ""},
        {71, 0, "400 multipart body: invalid boundary"},
    };
    for (const auto& c : lengths) {
        // The body is written with the same boundary the header names, so the two rows differ in
        // nothing but its length.
        const std::string b(c.length, 'b');
        const std::string long_body =
            "--" + b + "\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--" + b + "--\r\n";
        std::optional<platform::FormError> fault;
        EXPECT_EQ(read_body("POST", "multipart/form-data; boundary=" + b, long_body, 0, &fault).size(),
                  c.fields)
            << c.length;
        EXPECT_EQ(fault_text(fault), c.fault) << c.length;
    }
}

TEST(MultipartTest, EveryTruncationFails) {
    // Just past the closing delimiter, whose seven characters are added to where it starts. What
    // follows is epilogue and may be missing, so shorter texts must fail and this one must not.
    const auto end = sample_body.find("--XyZ--") + 7;
    for (std::size_t size = 0; size < end; ++size) {
        EXPECT_TRUE(read_multipart(sample_body.substr(0, size)).empty()) << "size " << size;
        EXPECT_TRUE(multipart_fault(sample_body.substr(0, size)).starts_with("400 multipart body: "))
            << "size " << size;
    }
    // Cut short within a text field, the field is named.
    EXPECT_EQ(multipart_fault(sample_body.substr(0, sample_body.find("alice") + 2)),
              "400 multipart body: cut short in field \"sub\"");
    EXPECT_EQ(read_multipart(sample_body.substr(0, end)), sample_fields);
    // Spaces and tabs may follow the closing delimiter at the end of the body, but a carriage
    // return there begins a line break that has to be completed.
    EXPECT_EQ(read_multipart(sample_body.substr(0, end) + " \t"), sample_fields);
    EXPECT_TRUE(read_multipart(sample_body.substr(0, end) + "\r").empty());
}

TEST(MultipartTest, MalformedBodiesHaveNoFields) {
    // A good first field, then a second part that is at fault.
    const std::string good = text_part("a", "1");
    const std::string cd = "Content-Disposition: form-data; name=b\r\n";
    // Starts with the empty line that ends the header block, so the cases can stop after their
    // last header.
    const std::string tail = "\r\nx\r\n--XyZ--\r\n";
    // The parts fail for a missing, repeated or unusable Content-Disposition, for header lines
    // that are folded, have no colon or hold control characters, for bare line feeds, or for text
    // after a delimiter. The last, empty case leaves the good part without a closing delimiter.
    const std::string cases[] = {
        "--XyZ\r\n\r\nno headers\r\n--XyZ--\r\n",
        "--XyZ\r\nContent-Disposition: form-data\r\n" + tail,
        "--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n" + tail,
        "--XyZ\r\nContent-Disposition: form-data; filename=\"f\"\r\n" + tail,
        "--XyZ\r\nContent-Type: text/plain\r\n" + tail,
        "--XyZ\r\nContent-Disposition: attachment; name=b\r\n" + tail,
        "--XyZ\r\nContent-Disposition: form-data; name=\"b\r\n" + tail,
        "--XyZ\r\nContent-Disposition: form-data; name=b; name=c\r\n" + tail,
        "--XyZ\r\n" + cd + cd + tail,
        "--XyZ\r\nContent-Disposition: form-data;\r\n name=b\r\n" + tail,
        "--XyZ\r\nNo colon here\r\n" + cd + tail,
        "--XyZ\r\nBad Name: x\r\n" + cd + tail,
        "--XyZ\r\nX: a\nb\r\n" + cd + tail,
        "--XyZ\r\nX: a\x7f\r\n" + cd + tail,
        "--XyZ\nContent-Disposition: form-data; name=b\n\nx\n--XyZ--\n",
        "--XyZ  x\r\n" + cd + tail,
        "--XyZ\r" + cd + tail,
        "--XyZ--x\r\n",
        "--XyZ-- x\r\n",
        "",
    };
    // The good part comes first, so an empty result also shows that fields already read are thrown
    // away.
    for (const auto& rest : cases) {
        EXPECT_TRUE(read_multipart(good + rest).empty()) << rest;
        EXPECT_TRUE(multipart_fault(good + rest).starts_with("400 multipart body: ")) << rest;
    }
    EXPECT_TRUE(read_multipart("").empty());
    // Without a first delimiter the whole body is preamble.
    EXPECT_TRUE(read_multipart(cd + "\r\n1\r\n--XyZ--").empty());
}

TEST(MultipartTest, PartAndHeaderLimits) {
    std::string body;
    for (std::size_t i = 0; i < platform::max_parts; ++i) body += text_part("f", "v");
    EXPECT_EQ(read_multipart(body + "--XyZ--\r\n").size(), platform::max_parts);
    // One part more loses the thousand before it as well; a body over the limit is not cut down to
    // fit.
    EXPECT_TRUE(read_multipart(body + text_part("f", "v") + "--XyZ--\r\n").empty());
    EXPECT_EQ(multipart_fault(body + text_part("f", "v") + "--XyZ--\r\n"),
              "413 multipart body: more than 1000 parts");

    // The header block counts from the line after the delimiter through its empty line.
    const std::string delimiter = "--XyZ\r\n";
    const std::string fields = "Content-Disposition: form-data; name=a\r\nX-Pad: ";
    const struct {
        std::size_t header;
        std::size_t fields;
        std::string_view fault;
    } headers[] = {
        {platform::max_part_header, 1, ""},
        {platform::max_part_header + 1, 0, "413 multipart body: part header larger than 10240 bytes"},
    };
    for (const auto& c : headers) {
        // The four bytes taken off are the line break that ends the X-Pad line and the empty line
        // after it, so the header block has exactly c.header bytes.
        const std::string pad(c.header - fields.size() - 4, 'p');
        const std::string padded = delimiter + fields + pad + "\r\n\r\n1\r\n--XyZ--\r\n";
        // Pieces of 64 bytes spread the header over some 160 feeds, so the limit must hold for the
        // sum and not just within one piece.
        EXPECT_EQ(read_multipart(padded, 64).size(), c.fields) << c.header;
        EXPECT_EQ(multipart_fault(padded, 64), c.fault) << c.header;
    }
}

TEST(MultipartTest, LargeFileIsSkippedAndTextKept) {
    FormBodyReader reader("POST", "multipart/form-data; boundary=XyZ");
    reader.feed(text_part("before", "1"));
    reader.feed("--XyZ\r\nContent-Disposition: form-data; name=f; filename=\"big.bin\"\r\n\r\n");
    // Near misses of the delimiter throughout; the pattern starts with a byte that cannot extend
    // a match, so cutting it at any point is safe.
    const std::string pattern = "x\r\n--XyZ_\r\n--XyZ-y\r\r\n--Xy";
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += pattern;
    chunk.resize(64 * 1024);
    // 40 MiB of file, more than the 32 MiB allowed for text. The fields on both sides come
    // through, so the bytes of a file are not counted as text.
    for (std::size_t sent = 0; sent < 40 * MiB; sent += chunk.size()) reader.feed(chunk);
    // The leading line break belongs to the delimiter. Without it the "--XyZ" would not stand at
    // the start of a line and would be taken as part of the file.
    reader.feed("\r\n" + text_part("after", "2") + "--XyZ--\r\n");
    EXPECT_EQ(platform::copied(reader.finish()), (FormValues{{"before", "1"}, {"after", "2"}}));
}

// The name "t" takes one byte of the limit, so the longest value that fits is one byte shorter
// than the limit, and a value of the full 33554432 bytes is refused.
TEST(MultipartTest, TextLimitCountsNamesAndValues) {
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=t\r\n\r\n";
    const struct {
        std::size_t value;
        std::size_t fields;
        std::string_view fault;
    } cases[] = {
        {platform::max_multipart_text - 1, 1, ""},
        {platform::max_multipart_text, 0,
         "413 multipart body: field \"t\" takes the text past 33554432 bytes"},
    };
    const std::string chunk(64 * 1024, 'v');
    for (const auto& c : cases) {
        FormBodyReader reader("POST", "multipart/form-data; boundary=XyZ");
        reader.feed(head);
        std::size_t sent = 0;
        for (; sent + chunk.size() <= c.value; sent += chunk.size()) reader.feed(chunk);
        // The rest after the full pieces: 65535 bytes in the first row, none in the second, where
        // an empty piece must do no harm.
        reader.feed(std::string(c.value - sent, 'v'));
        reader.feed("\r\n--XyZ--\r\n");
        const auto got = reader.finish();
        EXPECT_EQ(fault_text(reader.fault()), c.fault) << c.value;
        // Going past the text limit ends the reading, unlike a bad content type, which is answered
        // after the body has been read to its end.
        EXPECT_EQ(reader.refused(), !c.fault.empty()) << c.value;
        ASSERT_EQ(got.size(), c.fields) << c.value;
        if (!got.empty()) {
            EXPECT_EQ(got[0].second.size(), c.value);
        }
    }
    // The limit is for all text fields together.
    FormBodyReader reader("POST", "multipart/form-data; boundary=XyZ");
    // The two halves alone add up to exactly the limit; the names "a" and "b" take the sum two
    // bytes past it.
    const std::string half(platform::max_multipart_text / 2, 'v');
    reader.feed(text_part("a", half));
    reader.feed(text_part("b", half));
    reader.feed("--XyZ--\r\n");
    EXPECT_TRUE(reader.finish().empty());
}

TEST(Query, TooManyFieldsAreRefusedWhole) {
    std::string query = "a=1";
    for (std::size_t i = 1; i < platform::max_query_fields; ++i) query += "&a=1";
    // Not const, so that the second read can be assigned to the same two names through std::tie,
    // which also shows that the fields of the first read are replaced by none.
    auto [fields, fault] = platform::read_query(query, "query string");
    EXPECT_EQ(fields.size(), platform::max_query_fields);
    EXPECT_FALSE(fault);
    query += "&a=1";
    std::tie(fields, fault) = platform::read_query(query, "query string");
    EXPECT_TRUE(fields.empty());
    ASSERT_TRUE(fault);
    EXPECT_TRUE(fault->too_large);
    EXPECT_EQ(fault->what, "query string: more than 10000 fields");
}

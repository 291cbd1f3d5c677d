// The JSON form writer. Whatever it writes is valid JSON (Boost.JSON's strict parser, which also
// checks UTF-8, reads it) with no byte that is unsafe in HTML; a string that was valid UTF-8
// reads back unchanged; a JSON document reads back as the same value; a double is written in the
// shortest digits that read back as that double, in plain form from 1e-6 up to below 1e21.
// The first input byte picks what the rest is taken as.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/formats/json_form.hpp"
#include "support/whole_texts.hpp"

namespace json = boost::json;

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

json::value parse_or_fail(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) fail(("written JSON does not parse: " + ec.message()).c_str(), text);
    return v;
}

// Written output is ASCII or UTF-8 (the parser checked that) with no raw control byte, none of
// < > & and no U+2028 or U+2029.
void check_safe(std::string_view out) {
    for (const unsigned char c : out)
        if (c < 0x20 || c == '<' || c == '>' || c == '&') fail("unsafe byte in the output", out);
    if (out.find("\xE2\x80\xA8") != std::string_view::npos ||
        out.find("\xE2\x80\xA9") != std::string_view::npos)
        fail("raw line separator in the output", out);
}

// Whether `s` is valid UTF-8, asked of Boost.JSON's parser rather than of our writer.
bool valid_utf8(std::string_view s) {
    std::string literal = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            literal += buf;
        } else {
            literal += static_cast<char>(c);
        }
    }
    literal += '"';
    boost::system::error_code ec;
    json::parse(literal, ec);
    return !ec;
}

void check_string(std::string_view s) {
    std::string out;
    platform::json::write_string(out, s);
    check_safe(out);
    const json::value back = parse_or_fail(out);
    if (!back.is_string()) fail("a string reads back as another type", out);
    if (valid_utf8(s) && back.get_string() != s) fail("a valid UTF-8 string does not read back", out);
}

double number(const json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return v.get_double();
}

// Whether two doubles are at most two steps apart. Boost.JSON's parser can miss the nearest double
// of a long number by a step; the writer's own digits are checked exactly in check_double.
bool near(double a, double b) {
    for (int i = 0; i < 2 && a != b; ++i) a = std::nextafter(a, b);
    return a == b;
}

// Same value, numbers compared by what they are worth (3.0 is written 3 and reads back as an
// integer).
bool same(const json::value& a, const json::value& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_double() || b.is_double()) return near(number(a), number(b));
        if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
        if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
        return false;  // a negative int64 against a uint64 above its range
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case json::kind::array: {
            const auto &x = a.get_array(), &y = b.get_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same(x[i], y[i])) return false;
            return true;
        }
        case json::kind::object: {
            const auto &x = a.get_object(), &y = b.get_object();
            if (x.size() != y.size()) return false;
            for (const auto& member : x) {
                const auto* other = y.if_contains(member.key());
                if (!other || !same(member.value(), *other)) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

bool sorted_keys(const json::value& v) {
    if (const auto* array = v.if_array()) {
        for (const auto& item : *array)
            if (!sorted_keys(item)) return false;
    } else if (const auto* object = v.if_object()) {
        const json::key_value_pair* previous = nullptr;
        for (const auto& member : *object) {
            if (previous && !(previous->key() < member.key())) return false;
            if (!sorted_keys(member.value())) return false;
            previous = &member;
        }
    }
    return true;
}

void check_document(std::string_view text) {
    boost::system::error_code ec;
    json::parse_options options;
    options.max_depth = 64;
    const json::value v = json::parse(text, ec, {}, options);
    if (ec) return;
    auto [out, err] = platform::json::to_json(v);
    if (err) return;  // only NaN and infinities fail, and the parser makes neither
    check_safe(out);
    const json::value back = parse_or_fail(out);
    if (!same(v, back)) fail("a document does not read back as the same value", out);
    // The parser keeps members in the order written, which must be ascending byte order of keys.
    if (!sorted_keys(back)) fail("object members out of order", out);
}

// The significant digits of a number's text: no sign, point, exponent or leading and trailing
// zeros.
std::string significant(std::string_view text) {
    text = text.substr(0, text.find_first_of("eE"));
    std::string digits;
    for (const char c : text)
        if (c >= '0' && c <= '9') digits += c;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

void check_double(double d) {
    std::string out;
    const platform::Error err = platform::json::write_double(out, d);
    if (!std::isfinite(d)) {
        if (!err || !out.empty()) fail("NaN or an infinity was written", out);
        return;
    }
    if (err) fail("a finite double was refused", err.message());
    double back = 0;
    const auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), back);
    if (ec != std::errc() || end != out.data() + out.size() || std::memcmp(&back, &d, sizeof d) != 0)
        fail("a double does not read back the same", out);
    parse_or_fail(out);
    const double a = std::fabs(d);
    const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
    if (plain != (out.find('e') == std::string::npos)) fail("plain and exponent forms mixed up", out);
    char shortest[64];
    const auto r = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific);
    if (significant(out) != significant(std::string_view(shortest, r.ptr - shortest)))
        fail("not the shortest digits", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: check_string(rest); break;
        case 1: check_document(rest); break;
        case 2:
            for (std::size_t i = 0; i + sizeof(double) <= rest.size(); i += sizeof(double)) {
                double d;
                std::memcpy(&d, rest.data() + i, sizeof d);
                check_double(d);
            }
            break;
    }
    return 0;
}

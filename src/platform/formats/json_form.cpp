#include "platform/formats/json_form.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"

namespace platform::json {

namespace {

// Sixteen bytes at a time (GCC vector extensions: SSE2 on x86-64, NEON on ARM): a GET
// /oauth/redirect takes 0.6 % fewer instructions than with a byte loop (211,512 -> 210,287), the
// token endpoint's reply written as JSON; POST /test's short values gain nothing measurable.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Whether any of sixteen bytes is special.
bool has_special(const char* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    const auto found = ((v - 0x20) >= 0x60) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&');
    std::uint64_t halves[2];
    std::memcpy(halves, &found, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The number of bytes at the start of `s` that are copied as they are.
std::size_t plain_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i + 16 <= s.size() && !has_special(s.data() + i)) i += 16;
    while (i < s.size() && !special_bytes[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        i += plain_prefix(s.substr(i));
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = decode_utf8(s.substr(i)).length;
            // U+2028 and U+2029 end lines in JavaScript source.
            const bool line_separator =
                n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
            if (n != 0 && !line_separator) {
                i += n;
                continue;
            }
            out.append(s, run, i - run);
            if (n == 0) {
                out += "\\ufffd";
                i += 1;
            } else {
                out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 3;
            }
            run = i;
            continue;
        }
        out.append(s, run, i - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += lower_hex_digits[c >> 4];
                out += lower_hex_digits[c & 0xF];
        }
        run = ++i;
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

Error write_double(std::string& out, double v) {
    if (std::isnan(v)) return Error("json: unsupported value: NaN");
    if (std::isinf(v)) {
        return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0" : "0";
        return {};
    }
    // The shortest digits that read back the same come from the scientific form ("d.ddde+XX");
    // the plain form is laid out from them, since to_chars' fixed form prints large values
    // exactly ("123456789012345683968" where "123456789012345680000" is as short as it gets).
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    const std::size_t e = text.find('e');
    const double a = std::fabs(v);
    if (a < 1e-6 || a >= 1e21) {
        // The exponent comes with at least two digits; a negative one is written without the
        // leading zero ("1e-7", not "1e-07").
        const bool drop_zero = text[e + 1] == '-' && text[e + 2] == '0';
        out += text.substr(0, e + 2);
        out += text.substr(e + 2 + drop_zero);
        return {};
    }
    int exponent = 0;
    const std::size_t exponent_start = e + 1 + (text[e + 1] == '+');
    std::from_chars(text.data() + exponent_start, text.data() + text.size(), exponent);
    if (v < 0) out += '-';
    char digit_buf[24];
    std::size_t n = 0;
    for (const char c : text.substr(v < 0, e - (v < 0))) {
        if (c != '.') digit_buf[n++] = c;
    }
    const std::string_view digits(digit_buf, n);
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent) + 1 - n, '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return {};
}

namespace {

// An array or object being written: its items are those of `array` from `next` up to `end`, or,
// when `array` is null, the members at those places in the sorted members of the open objects,
// this object's starting at `begin`.
struct OpenContainer {
    const boost::json::array* array;
    std::size_t begin;
    std::size_t next;
    std::size_t end;
};

Error write_scalar(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; return {};
        case boost::json::kind::bool_: write_bool(out, v.get_bool()); return {};
        case boost::json::kind::int64: write_integer(out, v.get_int64()); return {};
        case boost::json::kind::uint64: write_integer(out, v.get_uint64()); return {};
        case boost::json::kind::double_: return write_double(out, v.get_double());
        case boost::json::kind::string: write_string(out, v.get_string()); return {};
        case boost::json::kind::array:
        case boost::json::kind::object: break;
    }
    return {};
}

// Nesting is followed on a stack of our own rather than by recursion: a value may nest as deep as
// a reader allows (thousands of levels), more than a thread's stack holds frames for.
Error write_any(std::string& out, const boost::json::value& root) {
    std::vector<OpenContainer> open;
    // The members of every open object, each object's sorted among themselves.
    std::vector<const boost::json::key_value_pair*> sorted_members;
    const boost::json::value* v = &root;
    for (;;) {
        if (v != nullptr) {
            if (const auto* array = v->if_array()) {
                out += '[';
                open.push_back({array, 0, 0, array->size()});
            } else if (const auto* object = v->if_object()) {
                out += '{';
                const std::size_t begin = sorted_members.size();
                for (const auto& member : *object) sorted_members.push_back(&member);
                // string_view compares bytes as unsigned char, which is the order wanted here.
                std::sort(sorted_members.begin() + static_cast<std::ptrdiff_t>(begin), sorted_members.end(),
                          [](const auto* a, const auto* b) { return a->key() < b->key(); });
                open.push_back({nullptr, begin, begin, sorted_members.size()});
            } else if (auto err = write_scalar(out, *v)) {
                return err;
            }
            v = nullptr;
        }
        if (open.empty()) return {};
        OpenContainer& top = open.back();
        if (top.next == top.end) {
            out += top.array != nullptr ? ']' : '}';
            // The objects opened inside this one are closed: its members are the last ones kept.
            if (top.array == nullptr) sorted_members.resize(top.begin);
            open.pop_back();
            continue;
        }
        if (top.next != top.begin) out += ',';
        if (top.array != nullptr) {
            v = &(*top.array)[top.next++];
        } else {
            const boost::json::key_value_pair* member = sorted_members[top.next++];
            write_string(out, member->key());
            out += ':';
            v = &member->value();
        }
    }
}

}  // namespace

Error write_value(std::string& out, const boost::json::value& v) {
    const std::size_t start = out.size();
    auto err = write_any(out, v);
    if (err) out.resize(start);
    return err;
}

}  // namespace platform::json

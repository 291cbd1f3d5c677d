// The one JSON form this system writes: compact, object members in ascending byte order of their
// keys, strings escaped so that the text is safe inside HTML and survives a strict UTF-8 reader,
// numbers in the shortest text that reads back the same.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "platform/base/error.hpp"

namespace platform::json {

// Bytes that a JSON string does not simply copy: controls, the quote and backslash, the HTML
// specials (escaped so that JSON can be embedded in a page as is), and every non-ASCII byte, which
// is checked for valid UTF-8.
inline constexpr std::array<bool, 256> special_bytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
    return t;
}();

// Appends `s` as a quoted JSON string. Every byte that is not part of valid UTF-8 becomes \ufffd.
void write_string(std::string& out, std::string_view s);

// Appends an integer in plain decimal.
template <std::integral T>
requires(!std::same_as<T, bool>) void write_integer(std::string& out, T v) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// Appends a double: plain decimal for 1e-6 <= |v| < 1e21 and zero, exponent form otherwise
// ("1e+21", "1e-7"). NaN and infinities have no JSON form: an error, and nothing appended.
Error write_double(std::string& out, double v);

inline void write_bool(std::string& out, bool v) {
    out += v ? "true" : "false";
}

// Appends any value: objects with their members sorted by key, arrays in order. On an error
// (NaN or an infinity somewhere inside) nothing is appended.
Error write_value(std::string& out, const boost::json::value& v);

// A record's member name, written when the program is built: made only of bytes that a JSON string
// shows as they are (checked then, so that a name needing an escape does not compile), and held
// as the text that goes before its value: ,"name": with the separator.
class Key {
public:
    template <std::size_t N>
    consteval Key(const char (&name)[N]) : size_(N + 3) {
        static_assert(N + 3 <= sizeof text_, "a record's member name this long is not expected");
        text_[0] = ',';
        text_[1] = '"';
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (special_bytes[static_cast<unsigned char>(name[i])]) throw "a member name must need no escape";
            text_[2 + i] = name[i];
        }
        text_[N + 1] = '"';
        text_[N + 2] = ':';
    }
    std::string_view text() const { return {text_, size_}; }

private:
    char text_[32]{};
    std::size_t size_;
};

// Writes a record's members in the order they are given (records keep field order, unlike maps):
//     ObjectWriter o(out);
//     write_string(o.key("sub"), sub);
//     write_integer(o.key("exp"), exp);
//     o.close();
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) {}
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Writes the separator and the quoted key with its colon; the caller appends the value to
    // the returned text. The first member's separator is the object's opening brace.
    std::string& key(Key name) {
        out_.append(name.text());
        if (first_) out_[out_.size() - name.text().size()] = '{';
        first_ = false;
        return out_;
    }
    void close() { out_.append(first_ ? "{}" : "}"); }

private:
    std::string& out_;
    bool first_ = true;
};

// Appends an array of strings, e.g. a list of names.
template <class Range>
void write_string_array(std::string& out, const Range& items) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write_string(out, item);
    }
    out += ']';
}

}  // namespace platform::json

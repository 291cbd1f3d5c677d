// The one JSON form this system writes: compact, object members in ascending byte order of their
// keys, strings escaped so that the text is safe inside HTML and survives a strict UTF-8 reader,
// numbers in the shortest text that reads back the same.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "platform/base/error.hpp"

namespace platform::json {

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

// Writes a record's members in the order they are given (records keep field order, unlike maps):
//     ObjectWriter o(out);
//     write_string(o.key("sub"), sub);
//     write_integer(o.key("exp"), exp);
//     o.close();
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Writes the separator and the quoted key with its colon; the caller appends the value to
    // the returned text.
    std::string& key(std::string_view name);
    void close() { out_ += '}'; }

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

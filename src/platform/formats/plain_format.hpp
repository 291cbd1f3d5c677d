// Plain default texts of values, for console traces and log lines: numbers in decimal, texts
// unchanged, lists as "[a b c]", maps as "map[k1:v1 k2:v2]" with keys ascending, records as
// "{f1 f2}" ("&{f1 f2}" when reached by reference), addresses as "0x..." hexadecimal.
//
//     std::string text;
//     plain::Writer(text).open_record_by_reference().add(sub).open_list().add("a").close().close();
//     // &{alice [a]}
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/http/headers.hpp"

namespace platform::plain {

class Map;

// "0x" and the address in lower-case hexadecimal without padding; a null address is "<nil>".
std::string address(const void* p);

// Appends the plain text of one value.
void append(std::string& out, std::string_view text);
inline void append(std::string& out, const char* text) {
    append(out, std::string_view(text));
}
void append(std::string& out, bool value);
void append(std::string& out, std::int64_t value);
void append(std::string& out, std::uint64_t value);
template <std::integral T>
requires(!std::same_as<T, bool>) void append(std::string& out, T value) {
    if constexpr (std::is_signed_v<T>) {
        append(out, static_cast<std::int64_t>(value));
    } else {
        append(out, static_cast<std::uint64_t>(value));
    }
}
// An error as its message; no error as "<nil>".
void append(std::string& out, const Error& error);
void append(std::string& out, const Map& map);

// Writes values in their plain texts straight into `out`, with records and lists opened and closed
// around them, without making each part a text of its own first (the claims trace of every test
// token is written so). Values are joined by single spaces; an empty text still counts as a value,
// so it shows as nothing between two spaces.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    template <class V>
    Writer& add(const V& value) {
        separate();
        append(out_, value);
        return *this;
    }
    Writer& open_record() { return open("{", '}'); }
    Writer& open_record_by_reference() { return open("&{", '}'); }
    Writer& open_list() { return open("[", ']'); }
    // Closes the record or list opened last.
    Writer& close() {
        out_ += closers_.back();
        closers_.pop_back();
        first_ = false;
        return *this;
    }

private:
    Writer& open(std::string_view opener, char closer) {
        separate();
        out_ += opener;
        closers_ += closer;
        first_ = true;
        return *this;
    }
    void separate() {
        if (!first_) out_ += ' ';
        first_ = false;
    }

    std::string& out_;
    std::string closers_;  // of what is open, innermost last
    bool first_ = true;
};

// A map written with its keys in ascending byte order.
class Map {
public:
    template <class V>
    Map& add(std::string_view key, const V& value) {
        std::string text;
        append(text, value);
        entries_.emplace_back(std::string(key), std::move(text));
        return *this;
    }
    std::string text() const;

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// Header fields as a map from name to the list of its values, e.g.
// map[Content-Type:[application/json] Set-Cookie:[a b]]. Names are put in their canonical form
// (Content-Type), so fields whose names differ only in case share one entry; values keep their
// order. Names and values come from another server: their control bytes are escaped as
// console_text does.
std::string header_map(std::span<const std::pair<std::string_view, std::string_view>> fields);
std::string header_map(const Headers& headers);

}  // namespace platform::plain

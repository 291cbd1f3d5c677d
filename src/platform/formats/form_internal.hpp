// What the form readers share: their faults, RFC 2045 tokens and buffers that give their memory back.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.hpp"

namespace platform::form_detail {

// A field's name as an error shows it: quoted, and cut short when long.
inline std::string shown_name(std::string_view name) {
    constexpr std::size_t max_shown = 200;
    std::string out = "\"";
    out.append(name.substr(0, max_shown));
    if (name.size() > max_shown) out += "...";
    out += '"';
    return out;
}

inline FormError too_large(std::string what) {
    return {true, std::move(what)};
}

inline FormError malformed(std::string what) {
    return {false, std::move(what)};
}

// RFC 2045 token characters: visible ASCII except the "tspecials".
inline constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> t{};
    for (int c = 0x21; c < 0x7f; ++c)
        t[c] = std::string_view(R"(()<>@,;:\"/[]?=)").find(char(c)) == std::string_view::npos;
    return t;
}();

inline bool is_token_char(char c) {
    return token_chars[static_cast<unsigned char>(c)];
}

// Frees the buffer too, which clear() does not.
inline void release(std::string& s) {
    std::string().swap(s);
}

// Appends without letting the capacity pass `max_size`, so a cap on the bytes kept caps the memory
// they take as well. The caller has checked that the result fits.
inline void append_capped(std::string& s, std::string_view bytes, std::size_t max_size) {
    const std::size_t need = s.size() + bytes.size();
    if (need > s.capacity()) s.reserve(std::min(std::max(need, 2 * s.capacity()), max_size));
    s.append(bytes);
}

// Reads all of the query or URL-encoded body `raw` into `out` (when given), or says why it cannot be
// read whole (query.cpp).
std::optional<FormError> read_whole(std::string_view raw, std::string_view where, FormValues* out);

// The same into views of `text`, where the names and values are written decoded; nothing is read
// into either when the text cannot be read whole.
std::optional<FormError> read_whole(std::string_view raw, std::string_view where, FormFields& out,
                                    std::vector<char>& text);

// The "type/subtype" that a media type starts with, in lower case, whatever follows it
// (media_type.cpp).
std::string leading_media_type(std::string_view s);

}  // namespace platform::form_detail

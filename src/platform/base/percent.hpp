// Percent-encoding: each byte outside a chosen set becomes "%" and two hex digits.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/base/ascii.hpp"

namespace platform {

// The bytes that a percent-encoder leaves as they are.
using ByteSet = std::array<bool, 256>;

// The unreserved characters of a URL (letters, digits, "-", ".", "_" and "~") and those in `extra`.
constexpr ByteSet url_unreserved_and(std::string_view extra = {}) {
    ByteSet t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("-._~")) t[static_cast<unsigned char>(c)] = true;
    for (char c : extra) t[static_cast<unsigned char>(c)] = true;
    return t;
}

struct PercentOptions {
    bool space_as_plus = false;             // a space not kept becomes "+" (form encoding)
    const char* digits = upper_hex_digits;  // or lower_hex_digits
};

// Percent-encodes `in`, keeping the bytes in `keep`: `emit(std::string_view)` receives the output
// in pieces, each run of kept bytes whole.
template <class Emit>
constexpr void percent_encode_to(std::string_view in, const ByteSet& keep, Emit&& emit,
                                 PercentOptions options = {}) {
    std::size_t plain = 0;  // start of the run that passes unchanged
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (keep[c]) continue;
        if (i != plain) emit(in.substr(plain, i - plain));
        if (c == ' ' && options.space_as_plus) {
            emit(std::string_view("+"));
        } else {
            const char escaped[3] = {'%', options.digits[c >> 4], options.digits[c & 0xF]};
            emit(std::string_view(escaped, sizeof escaped));
        }
        plain = i + 1;
    }
    if (plain != in.size()) emit(in.substr(plain));
}

inline std::string percent_encode(std::string_view in, const ByteSet& keep, PercentOptions options = {}) {
    std::string out;
    out.reserve(in.size());
    percent_encode_to(
        in, keep, [&](std::string_view piece) { out.append(piece); }, options);
    return out;
}

}  // namespace platform

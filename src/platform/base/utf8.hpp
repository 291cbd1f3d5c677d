// Reading UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// A UTF-8 sequence: its code point and length in bytes; length 0 when there is none.
struct Utf8Sequence {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The valid UTF-8 sequence at the start of `s`, or length 0 when `s` does not start with one
// (overlong forms, surrogates and values past U+10FFFF are invalid). Only multi-byte sequences are
// read: an ASCII byte gives length 0 too, and callers deal with those bytes before.
constexpr Utf8Sequence decode_utf8(std::string_view s) {
    if (s.empty()) return {};
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(0);
    std::size_t n;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // range allowed for the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    if (s.size() < n || byte(1) < lo || byte(1) > hi) return {};
    cp = (cp << 6) | (byte(1) & 0x3F);
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) return {};
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    return {cp, n};
}

}  // namespace platform

// ASCII helpers: case, case-blind comparison and hex digits, whatever the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char upper_hex_digits[] = "0123456789ABCDEF";
inline constexpr char lower_hex_digits[] = "0123456789abcdef";

constexpr char to_lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

constexpr char to_upper_ascii(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// `s` with its ASCII letters in lower case; other bytes stay.
inline std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower_ascii(c);
    return out;
}

// Whether `a` and `b` are the same but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return to_lower_ascii(x) == to_lower_ascii(y); });
}

// The value of the hex digit `c` (either case), or -1 when it is not one.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace platform

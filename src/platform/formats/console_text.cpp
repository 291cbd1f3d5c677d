#include "platform/formats/console_text.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"

namespace platform {

namespace {

// C1 controls; the invisible marks that set a direction (U+061C, U+200E, U+200F); the line and
// paragraph separators, which some terminals and viewers break lines at; the bidirectional
// embeddings, overrides and isolates.
bool hidden_code_point(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 ||
           cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex_byte(std::string& out, unsigned char c) {
    out += "\\x";
    out += lower_hex_digits[c >> 4];
    out += lower_hex_digits[c & 0xF];
}

void append_code_point(std::string& out, char32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += lower_hex_digits[(cp >> shift) & 0xF];
}

// Whether `raw` reads as `name` with "+" as a space and each valid %XX decoded (a '%' without two
// hex digits after it stands for itself).
bool reads_as(std::string_view raw, std::string_view name) {
    // Each decoded byte takes one to three raw bytes, so a length outside these bounds cannot
    // match and is rejected before decoding.
    if (raw.size() < name.size() || raw.size() > 3 * name.size()) return false;
    std::size_t j = 0;
    for (std::size_t i = 0; i < raw.size(); ++i, ++j) {
        char c = raw[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                   hex_value(raw[i + 2]) >= 0) {
            // For "%6b" this is 6 * 16 + 11 = 107, the letter 'k', so "to%6ben" reads as "token".
            c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        }
        // The comparison is case-sensitive and stops at the first byte that differs or exceeds the
        // name.
        if (j >= name.size() || name[j] != c) return false;
    }
    return j == name.size();
}

}  // namespace

void append_console_text(std::string& out, std::string_view text) {
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.append(text, run, i - run);
            append_hex_byte(out, c);
            run = ++i;
            continue;
        }
        const Utf8Sequence d = decode_utf8(text.substr(i));
        if (d.length == 0) {
            if (c <= 0x9F) {
                out.append(text, run, i - run);
                append_hex_byte(out, c);
                run = i + 1;
            }
            // Only one byte is skipped after invalid UTF-8, so decoding can pick up again at the
            // next byte; bytes from 0xA0 up stay in the pending run and are copied raw.
            ++i;
            continue;
        }
        if (hidden_code_point(d.code_point)) {
            out.append(text, run, i - run);
            append_code_point(out, d.code_point);
            run = i + d.length;
        }
        i += d.length;
    }
    out.append(text, run, text.size() - run);
}

std::string console_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_console_text(out, text);
    return out;
}

void append_console_target(std::string& out, std::string_view target,
                           std::initializer_list<std::string_view> hidden_names) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return append_console_text(out, target);
    // The pieces are cut at ASCII bytes ('=' and '&'), which no UTF-8 sequence holds, so each is
    // escaped as the whole target would be.
    std::size_t copied = 0;    // target[0, copied) is in `out`
    std::size_t name = q + 1;  // start of the current piece's name
    bool in_name = true;
    for (std::size_t i = q + 1; i < target.size(); ++i) {
        const char c = target[i];
        if (c == '&' || c == ';') {
            name = i + 1;
            in_name = true;
        } else if (c == '=' && in_name) {
            in_name = false;
            const std::string_view raw_name = target.substr(name, i - name);
            if (std::ranges::none_of(hidden_names, [&](std::string_view n) { return reads_as(raw_name, n); }))
                continue;
            // A hidden value runs to the next '&', whatever it holds.
            append_console_text(out, target.substr(copied, i + 1 - copied));
            out.append("REDACTED");
            i = target.find('&', i);
            if (i == std::string_view::npos) return;
            copied = i;
            name = i + 1;
            in_name = true;
        }
    }
    append_console_text(out, target.substr(copied));
}

}  // namespace platform

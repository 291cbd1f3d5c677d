/*
 * Parses a media type and its parameters in one left-to-right scan, in which small lambdas share a
 * single index and pick up where the last one stopped. The full parser gives nothing on a syntax
 * error, and otherwise returns the type as a view into its input, so that text must outlive the
 * result. A looser scan takes just the leading type/subtype, in lower case, and ignores what
 * follows it.
 */
#include "platform/formats/media_type.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"
#include "platform/formats/form_internal.hpp"

namespace platform {

using form_detail::is_token_char;

namespace {

bool is_tspecial(char c) {
    // Bytes from 0x80 up fail one of the two bounds whether char is signed or not.
    return c > 0x20 && c < 0x7f && !is_token_char(c);
}

}  // namespace

bool MediaType::is(std::string_view lower) const {
    return std::ranges::equal(type, lower, [](char c, char l) { return to_lower_ascii(c) == l; });
}

std::optional<MediaType> parse_media_type(std::string_view s) {
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    auto token = [&] {
        const auto start = i;
        while (i < s.size() && is_token_char(s[i])) ++i;
        return s.substr(start, i - start);
    };
    // A quoted string; a backslash escapes only a tspecial, and stays literal before anything else
    // (some clients send unescaped Windows paths).
    auto quoted = [&]() -> std::optional<std::string> {
        std::string out;
        for (++i; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                ++i;
                return out;
            }
            if (c == '\r' || c == '\n') return std::nullopt;
            // In "C:\temp" the backslash stays, as 't' is a token character; \" gives a bare
            // quote.
            if (c == '\\' && i + 1 < s.size() && is_tspecial(s[i + 1])) ++i;
            out += s[i];
        }
        return std::nullopt;
    };

    MediaType m;
    skip_space();
    const std::size_t start = i;
    const auto type = token();
    if (type.empty()) return std::nullopt;
    std::string_view subtype;
    // The subtype is optional, so a bare "form-data" from Content-Disposition parses, while
    // "form-data/" does not.
    if (i < s.size() && s[i] == '/') {
        ++i;
        subtype = token();
        if (subtype.empty()) return std::nullopt;
    }
    m.type = s.substr(start, i - start);
    for (;;) {
        skip_space();
        if (i == s.size()) return m;
        if (s[i] != ';') return std::nullopt;
        ++i;
        skip_space();
        if (i == s.size()) return m;  // a trailing ';' is common and harmless
        auto name = to_lower_ascii(token());
        if (name.empty()) return std::nullopt;
        skip_space();
        if (i == s.size() || s[i] != '=') return std::nullopt;
        ++i;
        skip_space();
        std::string value;
        if (i < s.size() && s[i] == '"') {
            auto q = quoted();
            if (!q) return std::nullopt;
            value = std::move(*q);
        } else {
            value = token();
            if (value.empty()) return std::nullopt;
        }
        // Names are already in lower case here, so "Name" and "name" count as a repeat.
        if (std::ranges::any_of(m.params, [&](const auto& p) { return p.first == name; }))
            return std::nullopt;
        m.params.emplace_back(std::move(name), std::move(value));
    }
}

namespace form_detail {

std::string leading_media_type(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    if (i == start || i == s.size() || s[i] != '/') return {};
    const std::size_t slash = i++;
    while (i < s.size() && is_token_char(s[i])) ++i;
    if (i == slash + 1) return {};
    return to_lower_ascii(s.substr(start, i - start));
}

}  // namespace form_detail

}  // namespace platform

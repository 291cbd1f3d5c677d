// Header fields: kept in order, looked up without regard to case, names in canonical form.
#include "platform/http/headers.hpp"

#include <algorithm>
#include <array>

#include "platform/base/ascii.hpp"

namespace platform {

namespace {

// The bytes a field name may hold (RFC 9110 token characters).
constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

}  // namespace

std::string canonical_header_name(std::string_view name) {
    std::string out;
    append_canonical_header_name(out, name);
    return out;
}

void append_canonical_header_name(std::string& out, std::string_view name) {
    const bool token =
        std::ranges::all_of(name, [](char c) { return token_chars[static_cast<unsigned char>(c)]; });
    const std::size_t at = out.size();
    out += name;
    if (!token) return;
    bool upper = true;
    for (char *c = out.data() + at, *end = out.data() + out.size(); c != end; ++c) {
        *c = upper ? to_upper_ascii(*c) : to_lower_ascii(*c);
        upper = *c == '-';
    }
}

void Headers::add(std::string name, std::string value) {
    if (fields_.capacity() == 0) fields_.reserve(8);  // most requests and replies have fewer
    Field& field = fields_.emplace_back();            // filled in place: no field made and then moved
    field.name = std::move(name);
    field.value = std::move(value);
}

void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (iequals(f.name, name)) return f.value;
    return std::nullopt;
}

}  // namespace platform

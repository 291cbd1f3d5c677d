/*
 * Cuts each Cookie field at its semicolons and narrows views into the header's own text, so
 * matching a name and unquoting a value copy no characters.
 */
#include "platform/server/cookies.hpp"

#include "platform/base/ascii.hpp"

namespace platform {

namespace {

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    // Without this return, blank input would make substr throw, its start being npos.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string_view> cookie_values(const RequestHeaders& headers, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& field : headers.fields()) {
        if (!iequals(field.name, "Cookie")) continue;
        std::string_view rest = field.value;
        while (!rest.empty()) {
            const auto semicolon = rest.find(';');
            const std::string_view pair = rest.substr(0, semicolon);
            // Dropped before the checks below, so that `continue` still advances; npos + 1 would
            // wrap to 0 and loop forever.
            rest.remove_prefix(semicolon == std::string_view::npos ? rest.size() : semicolon + 1);
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos || trimmed(pair.substr(0, eq)) != name) continue;
            std::string_view value = trimmed(pair.substr(eq + 1));
            // A lone quote is both front and back; the size test keeps it as the value.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            values.push_back(value);
        }
    }
    return values;
}

}  // namespace platform

/*
 * Escapes names and values one by one before joining them, so an '&' or '=' inside one cannot pass
 * for a separator.
 */
#include "platform/formats/form_encoding.hpp"

#include "platform/base/percent.hpp"

namespace platform {

std::string query_escape(std::string_view s) {
    static constexpr ByteSet keep = url_unreserved_and();
    return percent_encode(s, keep, {.space_as_plus = true});
}

std::string encode_form(const FormValues& values) {
    std::string out;
    for (const auto& [name, value] : values) {
        // Even an empty name and value append "=", so `out` is empty only before the first pair.
        if (!out.empty()) out += '&';
        out += query_escape(name);
        out += '=';
        out += query_escape(value);
    }
    return out;
}

}  // namespace platform

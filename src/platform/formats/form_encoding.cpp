#include "platform/formats/form_encoding.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/formats/form_internal.hpp"

namespace platform {

namespace urls = boost::urls;

using form_detail::plus_as_space;

std::string query_escape(std::string_view s) {
    return urls::encode(s, urls::unreserved_chars, plus_as_space);
}

std::string encode_form(const FormValues& values) {
    std::string out;
    for (const auto& [name, value] : values) {
        if (!out.empty()) out += '&';
        out += query_escape(name);
        out += '=';
        out += query_escape(value);
    }
    return out;
}

}  // namespace platform

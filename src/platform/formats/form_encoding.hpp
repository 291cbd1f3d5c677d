// Writing URL-encoded forms: the escaping of outgoing queries and form bodies.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.hpp"

namespace platform {

// Escapes for a URL query: letters, digits and "-_.~" stay, a space becomes '+', every other byte
// becomes %XX in upper case.
std::string query_escape(std::string_view s);

// "name=value" pairs, escaped, joined by '&' in the order given.
std::string encode_form(const FormValues& values);

}  // namespace platform

// The cookies a request carries in its Cookie fields (RFC 6265, section 5.4).
#pragma once

#include <string_view>
#include <vector>

#include "platform/http/request.hpp"

namespace platform {

// The values of every cookie named `name`, in the order sent, across all Cookie fields (a client
// may split its cookies over several). Each field holds pairs separated by ';'; spaces and tabs
// around a pair, its name and its value are dropped; the name, compared exactly, is what comes
// before the first '='; a value in double quotes loses them. A pair without '=' is no cookie. The
// views refer to `headers`.
std::vector<std::string_view> cookie_values(const RequestHeaders& headers, std::string_view name);

}  // namespace platform

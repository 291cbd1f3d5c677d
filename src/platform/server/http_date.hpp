// The Date header's value.
#pragma once

#include <string_view>

namespace platform {

// The current time in the HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT"), held by the calling
// thread until its next call.
std::string_view http_date_now();

}  // namespace platform

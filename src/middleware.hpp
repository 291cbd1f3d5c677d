// Request logging in front of the router.
#pragma once

#include <string>
#include <string_view>

#include "platform/server/http.hpp"

namespace oauth_voq {

// Returns a handler that logs "[method] target" and then calls `next`. The target shown is kept in
// the request's console_target, so that a failure line shows it the same way.
platform::Handler logRequestMiddleware(platform::Handler next);

// The request target as it goes into the log: exactly as sent, except that the value of every
// query piece named "secret" reads REDACTED and control bytes are escaped.
std::string logged_target(std::string_view target);

}  // namespace oauth_voq

// Request logging in front of the router.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.hpp"

// Returns a handler that logs "[method] target" and then calls `next`.
platform::Handler logRequestMiddleware(platform::Handler next);

// The request target as it goes into the log: exactly as sent, except that the value of a
// "secret" query parameter reads REDACTED.
std::string loggedTarget(std::string_view target);

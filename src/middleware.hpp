// Request logging in front of the router.
#pragma once

#include <utility>

#include "platform/http/response.hpp"

namespace oauth_voq {

// Logs "[method] target", keeping the target shown in the request's console_target, so that a
// failure line shows it the same way. The target is shown exactly as sent, except that the value
// of every query piece named "secret", "refresh_token" or "code_verifier" reads REDACTED and
// control bytes are escaped.
void log_request(platform::Request& r);

// Returns a handler that logs the request and then calls `next`. A template, so that the call to
// `next` is a direct one.
template <class Next>
auto logRequestMiddleware(Next next) {
    return [next = std::move(next)](platform::Response& w, platform::Request& r) {
        log_request(r);
        next(w, r);
    };
}

}  // namespace oauth_voq

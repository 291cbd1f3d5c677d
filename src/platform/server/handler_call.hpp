// Handler calls: handler code run so that a failure it does not handle is logged, not thrown on.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/http/response.hpp"

namespace platform {

// The failure line of handler code, or of a reply it left that cannot be sent.
void log_handler_failure(const Request& r, std::string_view remote, std::string_view what);

// Runs handler code for request `r` from `remote`; a failure it does not handle is logged and
// gives false, and the caller then closes the connection without a reply. The failure line shows
// the target as r.console_target has it, and escapes the control bytes of the failure's text.
template <class F>
bool call_handler(const F& f, const Request& r, std::string_view remote) {
    std::string what;
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown failure";
    }
    log_handler_failure(r, remote, what);
    return false;
}

}  // namespace platform

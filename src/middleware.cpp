/*
 * Builds the printable, redacted form of a request's target once, keeps it on the request and logs
 * it behind the method.
 */
#include "middleware.hpp"

#include "platform/base/output.hpp"
#include "platform/formats/console_text.hpp"

namespace oauth_voq {

void log_request(platform::Request& r) {
    r.console_target.clear();
    platform::append_console_target(r.console_target, r.target, {"secret", "refresh_token", "code_verifier"});
    platform::log_made([&](std::string& line) {
        line += '[';
        platform::append_console_text(line, r.method);
        // Appended as is, since its control bytes were escaped when it was built above.
        line.append("] ").append(r.console_target);
    });
}

}  // namespace oauth_voq

#include "middleware.hpp"

#include "platform/base/output.hpp"
#include "platform/formats/console_text.hpp"

namespace oauth_voq {

std::string logged_target(std::string_view target) {
    return platform::console_text(
        platform::redact_query(target, {"secret", "refresh_token", "code_verifier"}));
}

void log_request(platform::Request& r) {
    r.console_target = logged_target(r.target);
    std::string line;
    line.reserve(r.method.size() + r.console_target.size() + 3);
    line.append("[");
    platform::append_console_text(line, r.method);
    line.append("] ").append(r.console_target);
    platform::log(line);
}

}  // namespace oauth_voq

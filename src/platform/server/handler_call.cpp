// The failure line of handler code, or of a reply it left that cannot be sent.
#include "platform/server/handler_call.hpp"

#include "platform/base/output.hpp"
#include "platform/formats/console_text.hpp"

namespace platform {

void log_handler_failure(const Request& r, std::string_view remote, std::string_view what) {
    std::string line = "http: panic serving " + std::string(remote) + ": ";
    append_console_text(line, what);
    line += "\nhandler for ";
    append_console_text(line, r.method);
    line += ' ';
    if (r.console_target.empty()) {
        append_console_text(line, r.target);
    } else {
        line += r.console_target;
    }
    line += '\n';
    log(line);
}

}  // namespace platform

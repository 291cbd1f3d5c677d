/*
 * Keeps an io_context running across handler exceptions by logging each one and running the loop
 * again.
 */
#include "platform/base/event_loop.hpp"

#include <exception>
#include <string>

#include "platform/base/output.hpp"

namespace platform {

void log_failure(std::string_view failure_prefix, std::string_view what) noexcept {
    try {
        log(std::string(failure_prefix).append(what));
    } catch (...) {
    }
}

void run_loop(boost::asio::io_context& loop, std::string_view failure_prefix) {
    for (;;) {
        try {
            // An exception leaves the loop unstopped, so run() can be called again without
            // restart().
            loop.run();
            return;
        } catch (const std::exception& e) {
            log_failure(failure_prefix, e.what());
        } catch (...) {
            log_failure(failure_prefix, "unknown failure");
        }
    }
}

}  // namespace platform

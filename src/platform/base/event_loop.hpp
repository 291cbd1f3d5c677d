// Running an event loop so that nothing thrown out of what it runs ends its thread.
#pragma once

#include <string_view>

#include <boost/asio/io_context.hpp>

namespace platform {

// Runs `loop` until it runs out of work or is stopped. A failure thrown out of a handler is
// logged as `failure_prefix` followed by its text, and the loop goes on with the rest: the
// handler and what it held are gone by then.
void run_loop(boost::asio::io_context& loop, std::string_view failure_prefix);

// Logs `failure_prefix` and `what`; a failure to log is dropped, since this runs where a failure
// is already being handled.
void log_failure(std::string_view failure_prefix, std::string_view what) noexcept;

}  // namespace platform

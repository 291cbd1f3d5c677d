// One request's reply as libcurl hands it over: its head's fields and its body, within the limits.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/held_memory.hpp"
#include "platform/http/headers.hpp"

namespace platform {

// What one request of an exchange collects, reset before each request.
struct Hop {
    std::string status_line_reason;
    std::vector<Headers::Field> fields;
    bool head_done = false;
    std::string body;
    HeldMemory held;  // the header fields and the body
    bool body_too_large = false;
    bool over_budget = false;
    bool handshake_timed_out = false;
};

// libcurl's header and write callbacks; `user` is the Hop.
size_t on_header(char* data, size_t size, size_t count, void* user);
size_t on_body(char* data, size_t size, size_t count, void* user);

}  // namespace platform

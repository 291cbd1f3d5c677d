// What an exchange gives its caller: the final reply, or an error.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/held_memory.hpp"
#include "platform/http/headers.hpp"

namespace platform {

// The final reply of an exchange, after any redirects.
struct ClientResponse {
    int status_code = 0;
    std::string status;  // code and reason phrase, "200 OK"
    // The reply's header fields as received. When the body came gzip-encoded and was decoded,
    // Content-Encoding and Content-Length are left out, since they describe the encoded bytes.
    Headers headers;
    std::string body;
    HeldMemory held;  // what the reply holds, counted against the memory budget until it goes
};

// Replies with larger bodies are refused rather than read into memory.
inline constexpr std::size_t max_reply_body = 16 << 20;

// The code of an exchange's error when this process had no room for it (no thread to run it on,
// or its request or reply past the memory budget), rather than the exchange failing: worth trying
// again later.
inline constexpr int exchange_unavailable = 1;

}  // namespace platform

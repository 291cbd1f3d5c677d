// A request head in the plain form nearly every client sends, read without Beast's parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http/request.hpp"

namespace platform {

// What the head says of the connection and the body after it, and the fields the request reader
// checks next, found on the way (the first of each name, as RequestHeaders::get() finds it).
struct PlainHead {
    bool keep_alive = true;
    std::optional<std::uint64_t> content_length;  // absent: the request has no body
    std::size_t hosts = 0;                        // Host fields
    std::optional<std::string_view> host;
    std::optional<std::string_view> expect;
    std::optional<std::string_view> content_type;
};

// Reads a whole head (request line, fields, the blank line that ends them) into the request's
// method, target, version and headers, the fields as views of `head` with their values trimmed,
// exactly as Beast's parser gives them. It takes only a subset of what Beast's parser takes, and
// declines the rest, leaving those members empty for Beast's parser to read: any byte that parser
// would refuse or treat differently, a folded value, a version other than 1.0 or 1.1,
// Transfer-Encoding, Upgrade, a Connection field other than one "close" or "keep-alive", a
// Content-Length other than one field of digits.
std::optional<PlainHead> read_plain_head(std::string_view head, Request& request);

}  // namespace platform

// A request as its handler sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/headers.hpp"

namespace platform {

// Name/value pairs in the order they were sent; a name may repeat.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// Why the form of a request cannot be read whole.
struct FormError {
    bool too_large = false;  // past a size or count limit; otherwise malformed
    std::string what;        // names the field when its name could be read
};

struct Request {
    std::string method;     // as sent, case kept
    std::string target;     // the request-target exactly as sent
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    std::string path;             // the target's path, percent-decoded
    std::string raw_query;        // the target's query, as sent, without "?"
    std::string remote_address;   // "ip:port" of the client
    FormValues body_form;         // fields of a url-encoded or multipart body (see formats/form_body.hpp)
    std::uint64_t body_size = 0;  // bytes of body received
    // Set when the body's form could not be read whole.
    std::optional<FormError> body_form_error;
    // The target as console lines show it, when the handler has set it (it may hide parts of the
    // query); else failure lines show the target with its control bytes escaped.
    std::string console_target;
};

}  // namespace platform

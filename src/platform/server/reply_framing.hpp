// Reply framing: the bytes of a handler's reply, its status line, header fields (the Date among
// them) and body framing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/shared_bytes.hpp"
#include "platform/http/response.hpp"

namespace platform {

// The bytes of a reply, or why it cannot be sent: `bytes`, then the body (`body`, or
// `shared_body` when the handler's reply shares it), then `tail`. A large body is taken over from
// the handler's reply rather than copied behind the head, so that a reply is held once.
struct FramedReply {
    std::string bytes;
    std::string body;
    SharedBody shared_body;
    std::string_view tail;  // ends a chunked body
    Error error;            // a header field holding CR or LF, or a Content-Length that is not the body's

    // What the reply holds of its own: a shared body is counted by itself, once for all its replies.
    std::size_t size() const { return bytes.size() + body.size() + tail.size(); }
};

// Frames the reply `w` to request `r` into `framed`, taking a large body; the room `framed.bytes`
// kept from an earlier reply is used again. `close` comes in true when the connection is not to be
// kept alive and goes out true when it must be closed after this reply.
void frame_reply(const Request& r, Response& w, bool& close, FramedReply& framed);

// The current time in the HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT"), for the Date field,
// held by the calling thread until its next call.
std::string_view http_date_now();

}  // namespace platform

// Serves a recorded byte stream in process, as a connection of the HTTP server would: for tests
// and fuzzing of request reading, dispatch and reply framing without sockets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response.hpp"
#include "platform/server/request_reader.hpp"

namespace platform {

struct ReplayedReply {
    std::string bytes;     // as the connection would write them
    bool to_head = false;  // the reply to a HEAD request, which has no body whatever it announces
};

// Feeds `input` to the server's request reader at most `read_size` bytes per read, hands each
// request to `handler` and collects the replies, until the input ends or the connection would be
// closed. A handler that asks to reply later ends the replay: replies finished later are served
// only by the server's own connections.
std::vector<ReplayedReply> serve_bytes(std::string_view input, const Handler& handler,
                                       std::size_t read_size = read_chunk);

}  // namespace platform

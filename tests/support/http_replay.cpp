#include "support/http_replay.hpp"

#include <algorithm>

#include "platform/server/request_serving.hpp"

namespace platform {

namespace {

// The whole reply as a session sends it: its head, its body or the body it shares, its tail.
std::string whole_reply(const FramedReply& framed) {
    const std::string_view body =
        framed.shared_body ? std::string_view(framed.shared_body->bytes) : framed.body;
    return std::string(framed.bytes).append(body).append(framed.tail);
}

}  // namespace

std::vector<ReplayedReply> serve_bytes(std::string_view input, const Handler& handler,
                                       std::size_t read_size) {
    read_size = std::max<std::size_t>(read_size, 1);
    std::vector<ReplayedReply> replies;
    RequestReader reader;
    std::string received;  // read and not yet used, like a session's input buffer
    // One for the connection's requests, one after another, as a loop thread's sessions share
    // theirs.
    ServedRequest served(nullptr);
    for (;;) {
        std::size_t used = 0;
        const RequestReader::Step step = reader.next(received, used);
        received.erase(0, used);
        switch (step) {
            case RequestReader::Step::need_more: {
                if (input.empty()) return replies;
                const std::size_t n = std::min(read_size, input.size());
                received.append(input.substr(0, n));
                input.remove_prefix(n);
                break;
            }
            case RequestReader::Step::send_continue:
                replies.push_back({std::string(continue_reply), false});
                break;
            case RequestReader::Step::reject: replies.push_back({reader.rejection(), false}); return replies;
            case RequestReader::Step::ready: {
                Request request = reader.take();
                request.remote_address = "replay";
                served.start(std::move(request), reader.keep_alive(), nullptr);
                // A reply to be finished later has no connection to be finished on here: the
                // replay ends as a connection closed without that reply would.
                if (served.serve(handler) != ServedRequest::Next::send) return replies;
                replies.push_back({whole_reply(served.reply()), served.request().method == "HEAD"});
                served.finish();
                reader.request_done();  // what the request held goes back to the budget
                if (served.close_after()) return replies;
                break;
            }
        }
    }
}

}  // namespace platform

#include "platform/http_replay.hpp"

#include <algorithm>

namespace platform {

std::vector<ReplayedReply> serve_bytes(std::string_view input, const Handler& handler,
                                       std::size_t read_size) {
    read_size = std::max<std::size_t>(read_size, 1);
    std::vector<ReplayedReply> replies;
    RequestReader reader;
    std::string received;  // read and not yet used, like a session's input buffer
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
                ServerResponse response;
                if (!call_handler([&] { handler(response, request); }, request, "replay")) return replies;
                if (auto work = std::move(response.blocking_work)) {
                    response.blocking_work = nullptr;
                    if (!call_handler(work, request, "replay")) return replies;
                }
                bool close = !reader.keep_alive();
                replies.push_back({frame_reply(request, response, close), request.method == "HEAD"});
                if (close) return replies;
                break;
            }
        }
    }
}

}  // namespace platform

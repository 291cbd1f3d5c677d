/*
 * Runs raw request bytes through the request reader and a handler without a socket, and collects
 * the replies in order. Input is fed in pieces of a chosen size, as a connection would deliver it.
 * A reply finished later is posted to a loop that the replay runs itself, blocking until it
 * arrives. The replay ends when input runs out, a request is rejected, a reply closes the
 * connection, or a request yields no reply.
 */
#include "platform/http_replay.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace platform {

namespace {

namespace net = boost::asio;

// A reply finished later comes back through the replay's own loop, as it would through a
// session's. The loop is shared with the completion's side, which may outlive the replay.
struct ReplayLoop {
    net::io_context loop{1};
    std::optional<LaterReply::Finish> resumed;
};

struct ReplayResumption : LaterReply::Connection {
    explicit ReplayResumption(std::shared_ptr<ReplayLoop> s) : state(std::move(s)) {}
    void resume(LaterReply::Finish finish) override {
        // Captures a plain pointer: a queued completion owning the state would keep alive the very
        // loop that holds it.
        net::post(state->loop, [s = state.get(), finish = std::move(finish)] { s->resumed = finish; });
    }
    std::shared_ptr<ReplayLoop> state;
};

}  // namespace

std::vector<ReplayedReply> serve_bytes(std::string_view input, const Handler& handler,
                                       std::size_t read_size) {
    // A size of zero would append nothing and loop forever.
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
                // Five bytes of input with read_size 2 arrive as 2, 2 and 1.
                const std::size_t n = std::min(read_size, input.size());
                received.append(input.substr(0, n));
                input.remove_prefix(n);
                break;
            }
            // The interim reply gets an entry of its own, then the reader goes on with the same
            // request.
            case RequestReader::Step::send_continue:
                replies.push_back({std::string(continue_reply), false});
                break;
            case RequestReader::Step::reject: replies.push_back({reader.rejection(), false}); return replies;
            case RequestReader::Step::ready: {
                Request request = reader.take();
                request.remote_address = "replay";
                const auto later = std::make_shared<ReplayLoop>();
                ServerResponse response(
                    [&] { return LaterReply(std::make_shared<ReplayResumption>(later)); });
                if (!call_handler([&] { handler(response, request); }, request, "replay")) return replies;
                if (response.deferred()) {
                    // Run the loop until the completion has come back, as a session waits for it.
                    auto work = net::make_work_guard(later->loop);
                    while (!later->resumed) later->loop.run_one();
                    const LaterReply::Finish finish = std::move(*later->resumed);
                    // An empty completion means no reply will come, so the earlier ones are
                    // returned.
                    if (!finish) return replies;
                    if (!call_handler([&] { finish(response, request); }, request, "replay")) return replies;
                }
                bool close = !reader.keep_alive();
                replies.push_back({frame_reply(request, response, close), request.method == "HEAD"});
                // Bytes left in received then start the next request.
                reader.request_done();
                if (close) return replies;
                break;
            }
        }
    }
}

}  // namespace platform

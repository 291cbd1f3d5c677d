#include "support/http_replay.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/server/served_request.hpp"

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
        net::post(state->loop, [s = state.get(), finish = std::move(finish)] { s->resumed = finish; });
    }
    std::shared_ptr<ReplayLoop> state;
};

}  // namespace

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
                const auto later = std::make_shared<ReplayLoop>();
                ServedRequest served(std::move(request), reader.keep_alive(),
                                     [&] { return LaterReply(std::make_shared<ReplayResumption>(later)); });
                ServedRequest::Next next = served.serve(handler);
                if (next == ServedRequest::Next::wait) {
                    // Run the loop until the completion has come back, as a session waits for it.
                    auto work = net::make_work_guard(later->loop);
                    while (!later->resumed) later->loop.run_one();
                    next = served.resume(*later->resumed);
                }
                if (next != ServedRequest::Next::send) return replies;
                FramedReply& framed = served.reply();
                replies.push_back({framed.bytes.append(framed.body).append(framed.tail),
                                   served.request().method == "HEAD"});
                reader.request_done();  // what the request held goes back to the budget
                if (served.close_after()) return replies;
                break;
            }
        }
    }
}

}  // namespace platform

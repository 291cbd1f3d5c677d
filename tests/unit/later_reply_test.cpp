// Replies that handlers finish later, from another thread, through a replayed connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "support/http_replay.hpp"
#include "support/test_response.hpp"

namespace {

using platform::LaterReply;
using platform::Request;
using platform::ResponseWriter;

// Both requests are sent on one connection, so what comes of the second shows whether the
// connection outlived the first reply.
constexpr std::string_view two_requests =
    "GET /later HTTP/1.1\r\nHost: t\r\n\r\n"
    "GET /now HTTP/1.1\r\nHost: t\r\n\r\n";

// Hands the LaterReply of /later to a thread of its own, which does `with_it` to it; /now answers
// at once.
template <class WithIt>
platform::Handler later_on_another_thread(WithIt with_it) {
    return [with_it](ResponseWriter& w, Request& r) {
        if (r.path != "/later") {
            w.write("now");
            return;
        }
        // reply_later() is called in the capture, so it runs on the handler's thread before the
        // handler returns. The new thread is detached and may outlive this call, so it takes
        // copies and never touches w or r.
        std::thread([with_it, later = w.reply_later()]() mutable { with_it(later); }).detach();
    };
}

// Needs a reply with a whole head: 4 is the length of the blank line's "\r\n\r\n".
std::string body_of(const platform::ReplayedReply& reply) {
    return reply.bytes.substr(reply.bytes.find("\r\n\r\n") + 4);
}

TEST(LaterReply, FinishedFromAnotherThreadWithTheConnectionsRequestAndWriter) {
    const auto replies = platform::serve_bytes(two_requests, later_on_another_thread([](LaterReply& later) {
                                                   later.finish([](ResponseWriter& w, Request& r) {
                                                       w.write_header(202);
                                                       w.write("finished " + r.target);
                                                   });
                                               }));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0].bytes.starts_with("HTTP/1.1 202 Accepted\r\n")) << replies[0].bytes;
    EXPECT_EQ(body_of(replies[0]), "finished /later");
    EXPECT_EQ(body_of(replies[1]), "now");  // the next request waits for the reply before it
}

TEST(LaterReply, LeftUnfinishedClosesTheConnectionWithoutAReply) {
    const auto replies = platform::serve_bytes(two_requests, later_on_another_thread([](LaterReply& later) {
                                                   // The move puts the reply in a local, so it is
                                                   // destroyed, still unfinished, when this function
                                                   // ends on the other thread.
                                                   LaterReply dropped = std::move(later);
                                               }));
    EXPECT_TRUE(replies.empty());
}

TEST(LaterReply, AFailingCompletionEndsTheConnection) {
    const auto replies = platform::serve_bytes(
        two_requests, later_on_another_thread([](LaterReply& later) {
            // The throw sits inside the completion. Thrown from the thread's own function instead,
            // it would end the whole test program through std::terminate.
            later.finish([](ResponseWriter&, Request&) { throw std::runtime_error("completion failed"); });
        }));
    // Empty means that /now got no answer either: the connection ended before its turn.
    EXPECT_TRUE(replies.empty());
}

TEST(LaterReply, TestResponseKeepsTheCompletionUntilTheTestRunsIt) {
    platform::TestResponse w;
    Request r;
    r.target = "/x";
    // Nothing has been put off yet, so there is no completion to run.
    EXPECT_FALSE(w.finish_later(r));
    auto later = w.reply_later();
    EXPECT_FALSE(w.finish_later(r));  // not finished yet
    later.finish([](ResponseWriter& writer, Request& request) { writer.write(request.target); });
    EXPECT_TRUE(w.finish_later(r));
    // The text comes from the request given to finish_later, which is the one the completion
    // receives.
    EXPECT_EQ(w.body(), "/x");
}

}  // namespace

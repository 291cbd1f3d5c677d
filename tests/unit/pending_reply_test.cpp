// Replies that handlers finish later, from another thread, on the real server's connections.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child_server.hpp"

namespace {

using platform::PendingReply;
using platform::Request;
using platform::Response;

// /later's reply is handed to a thread of its own, which does `with_it` to it; /now answers at once.
template <class WithIt>
platform::ChildServer later_on_another_thread(WithIt with_it) {
    // The server takes a function that builds the mux, so with_it is copied into that function and
    // from there into the handler.
    return platform::ChildServer([with_it] {
        platform::ServeMux mux;
        mux.handle("/", [with_it](Response& w, Request& r) {
            if (r.path != "/later") {
                w.write("now");
                return;
            }
            // Each request to /later copies with_it into its own thread, which is detached and so
            // must not use w or r once the handler has returned.
            std::thread([with_it, later = w.reply_later()]() mutable { with_it(later); }).detach();
        });
        return mux;
    });
}

// /later, then /now on the same connection, which the server closes after /now; all it sent.
platform::Received later_then_now(const platform::ChildServer& server) {
    platform::Fd c(server.connect());
    // A failed connection comes back as text in place of the bytes, so the checks fail and print
    // the reason.
    if (c.get() < 0) return {"the server did not listen", false};
    // Both requests leave in one send, so the second does not wait for the first reply. Only the
    // second asks to close: without that the reading below would have no end to wait for.
    platform::send_all(c.get(),
                       "GET /later HTTP/1.1\r\nHost: t\r\n\r\n"
                       "GET /now HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return platform::read_until_closed(c.get());
}

// A thread id can be printed only through a stream. Different ids give different texts, so
// comparing the texts compares the threads.
std::string thread_name(std::thread::id id) {
    std::ostringstream out;
    out << id;
    return out.str();
}

TEST(PendingReply, FinishedFromAnotherThreadRunsOnTheConnectionsLoopWithItsRequest) {
    const auto server = later_on_another_thread([](PendingReply& later) {
        // The capture is evaluated on the thread that calls finish, while get_id inside the body
        // names the thread that runs the completion. The outcome travels in the reply's body,
        // where the test can read it.
        later.finish([finisher = thread_name(std::this_thread::get_id())](Response& w, Request& r) {
            w.write_header(202);
            const bool elsewhere = thread_name(std::this_thread::get_id()) != finisher;
            w.write("finished " + r.target + (elsewhere ? " on the loop" : " on the finishing thread"));
        });
    });
    const auto [bytes, closed] = later_then_now(server);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 202 Accepted\r\n")) << bytes;
    // The next request waits for the reply before it.
    const auto first = bytes.find("\r\n\r\nfinished /later on the loop");
    // The first reply has status 202, so the first 200 found belongs to /now.
    const auto second = bytes.find("HTTP/1.1 200 OK\r\n");
    EXPECT_NE(first, std::string::npos) << bytes;
    EXPECT_TRUE(second != std::string::npos && second > first) << bytes;
    EXPECT_TRUE(bytes.ends_with("\r\n\r\nnow")) << bytes;
}

TEST(PendingReply, ThatEndsWithoutAReplyClosesTheConnection) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this pointer type, which lets different ones share
        // one array.
        void (*with_it)(PendingReply&);
    };
    const Case cases[] = {
        {"left unfinished", [](PendingReply& later) { PendingReply dropped = std::move(later); }},
        {"a failing completion",
         [](PendingReply& later) {
             later.finish([](Response&, Request&) { throw std::runtime_error("completion failed"); });
         }},
        {"a reply that cannot be framed",
         [](PendingReply& later) {
             later.finish([](Response& w, Request&) {
                 // A line break inside a value would end the header line early, so the reply
                 // cannot be sent as it stands; the body written after it must not go out either.
                 w.header().set("X-Note", "a\nb");
                 w.write("hello");
             });
         }},
    };
    for (const auto& c : cases) {
        const auto server = later_on_another_thread(c.with_it);
        const auto [bytes, closed] = later_then_now(server);
        // Empty bytes alone would not show that the connection ended, so both are checked.
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(bytes, "") << c.name;
    }
}

}  // namespace

// The server's start-up refusals that come before any socket is opened, a live server's answer
// when a connection's read buffer cannot grow within the memory budget, and replies that keep
// nothing of the requests served before them on the loop.
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/held_memory.hpp"
#include "platform/server/http_server.hpp"
#include "support/child_server.hpp"

namespace {

using platform::Fd;

TEST(HttpServer, RefusesAnAddressWithoutAUsablePort) {
    struct Case {
        const char* address;
        const char* error;
    };
    const Case cases[] = {
        {":65536", "listen tcp :65536: invalid port"},
        {":99999999999", "listen tcp :99999999999: invalid port"},
        {":-1", "listen tcp :-1: invalid port"},
        {":+80", "listen tcp :+80: invalid port"},
        {":80x", "listen tcp :80x: invalid port"},
        {": 80", "listen tcp : 80: invalid port"},
        {"127.0.0.1:", "listen tcp 127.0.0.1:: invalid port"},
        {"8080", "listen tcp 8080: missing port in address"},
    };
    for (const auto& c : cases) {
        platform::HttpServer server(c.address, platform::ServeMux());
        EXPECT_EQ(server.listen_and_serve().message(), c.error) << c.address;
    }
}

// While a request's reply is pending, what the client sends next is read ahead into the
// connection's buffer, the request reader not yet involved; growing that buffer past the
// allowance of a small request, with the budget full, answers 503 and closes the connection.
TEST(HttpServer, ReadBufferPastTheBudgetIs503AndClosed) {
    // The server takes all of the memory budget but the small-request reserve, and leaves every
    // request's reply pending.
    platform::ChildServer server([] {
        static platform::HeldMemory others;
        if (!others.add(platform::memory_budget - platform::small_request_reserve)) ::_exit(3);
        static std::mutex mutex;
        static std::vector<platform::PendingReply> pending;
        platform::ServeMux mux;
        mux.handle("/", [](platform::Response& w, platform::Request&) {
            auto later = w.reply_later();
            std::lock_guard lock(mutex);
            pending.push_back(std::move(later));
        });
        return mux;
    });
    ASSERT_TRUE(server.started());
    Fd c(server.connect());
    ASSERT_GE(c.get(), 0) << "the server did not listen";

    const std::string sent = "GET /pending HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(80 * 1024, 'x');
    ASSERT_TRUE(platform::send_all(c.get(), sent));
    const auto [reply, closed] = platform::read_until_closed(c.get());
    EXPECT_TRUE(closed) << "the connection was not closed";
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n503 Service Unavailable")) << reply;
}

// A loop serves one request after another in the room the last reply took, whichever connection
// sent it: a reply shows nothing of the one before, and a reply finished later runs with its own
// request while other requests are served meanwhile.
TEST(HttpServer, RepliesKeepNothingOfTheRequestsServedBefore) {
    platform::ChildServer server([] {
        static std::mutex mutex;
        static std::vector<platform::PendingReply> pending;
        platform::ServeMux mux;
        mux.handle("/", [](platform::Response& w, platform::Request& r) {
            if (r.path == "/created") {
                w.header().set("X-Note", "made");
                w.scratch() = "scratch of /created";
                w.body_buffer() = "made ";
                w.write_header(201);
                w.write(std::string(3000, 'x'));  // a body framed apart, in chunks
            } else if (r.path == "/later") {
                auto later = w.reply_later();
                std::lock_guard lock(mutex);
                pending.push_back(std::move(later));
            } else if (r.path == "/finish") {
                std::lock_guard lock(mutex);
                w.write("finished " + std::to_string(pending.size()));
                for (auto& p : pending) {
                    p.finish([](platform::Response& w, platform::Request& r) {
                        w.write(w.scratch() + "later " + r.target);
                    });
                }
                pending.clear();
            } else {
                w.write(w.scratch() + w.body_buffer() + "plain");
            }
        });
        return mux;
    });
    ASSERT_TRUE(server.started());
    const std::string plain = "\r\nContent-Length: 5\r\n\r\nplain";
    const auto get = [](std::string_view target, bool close = false) {
        return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
               (close ? "Connection: close\r\n" : "") + "\r\n";
    };

    Fd a(server.connect());
    ASSERT_GE(a.get(), 0) << "the server did not listen";
    ASSERT_TRUE(platform::send_all(a.get(), get("/created") + get("/plain") + get("/later?id=a", true)));
    // Once /later waits, other connections are served beside it; each /finish finishes what waits.
    std::string finished;
    for (int tries = 0; tries < 1000 && finished.find("finished 1") == std::string::npos; ++tries) {
        Fd b(server.connect());
        ASSERT_TRUE(platform::send_all(b.get(), get("/created") + get("/plain") + get("/finish", true)));
        const auto [replies, closed] = platform::read_until_closed(b.get());
        ASSERT_TRUE(closed);
        const std::size_t plain_at = replies.find("HTTP/1.1 200 OK\r\n");
        ASSERT_NE(plain_at, std::string::npos) << replies;
        const std::string after_created = replies.substr(plain_at);
        EXPECT_EQ(after_created.find("X-Note"), std::string::npos) << after_created;
        EXPECT_NE(after_created.find(plain + "HTTP/1.1 200 OK\r\n"), std::string::npos) << after_created;
        finished = after_created.substr(after_created.rfind("\r\n\r\n") + 4);
    }
    EXPECT_EQ(finished, "finished 1");
    const auto [replies, closed] = platform::read_until_closed(a.get());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(replies.starts_with("HTTP/1.1 201 Created\r\nX-Note: made\r\n")) << replies;
    const std::string after_created = replies.substr(replies.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(after_created.find("X-Note"), std::string::npos) << after_created;
    EXPECT_TRUE(after_created.ends_with("\r\nContent-Length: 17\r\n\r\nlater /later?id=a")) << after_created;
    EXPECT_NE(after_created.find(plain + "HTTP/1.1 200 OK\r\nConnection: close\r\n"), std::string::npos)
        << after_created;
}

}  // namespace

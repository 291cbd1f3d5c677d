// The server's start-up refusals that come before any socket is opened, and a live server's
// answer when a connection's read buffer cannot grow within the memory budget.
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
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

}  // namespace

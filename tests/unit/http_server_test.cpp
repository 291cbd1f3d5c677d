// The server's start-up refusals that come before any socket is opened, and a live server's
// answer when a connection's read buffer cannot grow within the memory budget.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/held_memory.hpp"
#include "platform/server/http_server.hpp"

namespace {

// A socket descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A loopback port that nothing listens on at this moment.
int unused_port() {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return -1;
    return ntohs(a.sin_port);
}

// A child process that serves on `port` with all of the memory budget but the small-request reserve
// taken, every request's reply left pending; killed when this goes.
class FullBudgetServer {
public:
    explicit FullBudgetServer(int port) : pid_(::fork()) {
        if (pid_ != 0) return;
        // The server serves until it fails, so it runs in a process of its own; this one only
        // leaves through _exit.
        static platform::HeldMemory others;
        if (!others.add(platform::memory_budget - platform::small_request_reserve)) ::_exit(3);
        static std::mutex mutex;
        static std::vector<platform::LaterReply> pending;
        platform::HttpServer server("127.0.0.1:" + std::to_string(port),
                                    [](platform::ResponseWriter& w, platform::Request&) {
                                        auto later = w.reply_later();
                                        std::lock_guard lock(mutex);
                                        pending.push_back(std::move(later));
                                    });
        server.listen_and_serve();
        ::_exit(2);
    }
    ~FullBudgetServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    FullBudgetServer(const FullBudgetServer&) = delete;
    FullBudgetServer& operator=(const FullBudgetServer&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_;
};

// A connection to the server on `port` once it listens; -1 when it does not within 20 s.
int connect_when_listening(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopback(port);
        if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
        if (s >= 0) ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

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
        platform::HttpServer server(c.address, [](platform::ResponseWriter&, platform::Request&) {});
        EXPECT_EQ(server.listen_and_serve().message(), c.error) << c.address;
    }
}

// While a request's reply is pending, what the client sends next is read ahead into the
// connection's buffer, the request reader not yet involved; growing that buffer past the
// allowance of a small request, with the budget full, answers 503 and closes the connection.
TEST(HttpServer, ReadBufferPastTheBudgetIs503AndClosed) {
    const int port = unused_port();
    ASSERT_GT(port, 0);
    FullBudgetServer server(port);
    ASSERT_TRUE(server.started());
    Fd c(connect_when_listening(port));
    ASSERT_GE(c.get(), 0) << "the server did not listen";
    const timeval timeout{30, 0};
    ASSERT_EQ(::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);

    const std::string sent = "GET /pending HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(80 * 1024, 'x');
    ASSERT_EQ(::send(c.get(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    std::string reply;
    char piece[4096];
    ssize_t n;
    while ((n = ::recv(c.get(), piece, sizeof piece, 0)) > 0)
        reply.append(piece, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the connection was not closed";
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n503 Service Unavailable")) << reply;
}

}  // namespace

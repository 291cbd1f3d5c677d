#include "support/child_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/server/http_server.hpp"

namespace platform {

namespace {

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

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

ChildServer::ChildServer(const std::function<ServeMux()>& make_mux) : port_(unused_port()) {
    if (port_ <= 0) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    // The child leaves only through _exit: nothing of the test process's state is torn down twice.
    HttpServer server("127.0.0.1:" + std::to_string(port_), make_mux());
    (void)server.listen_and_serve();  // returns only when serving failed; the parent sees no port
    ::_exit(2);
}

ChildServer::~ChildServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

int ChildServer::connect() const {
    if (!started()) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopback(port_);
        if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            const timeval timeout{30, 0};
            (void)::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            return s;
        }
        if (s >= 0) ::close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Received read_until_closed(int fd) {
    Received got;
    char piece[4096];
    ssize_t n;
    while ((n = ::recv(fd, piece, sizeof piece, 0)) > 0) got.bytes.append(piece, static_cast<std::size_t>(n));
    got.closed = n == 0;
    return got;
}

}  // namespace platform

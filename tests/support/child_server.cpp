#include "support/child_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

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

// The loopback port this process listens on, found among its descriptors; -1 when none listens.
int listening_port() {
    for (int fd = 0; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in a{};
        socklen_t size = sizeof a;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 1 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0 && a.sin_family == AF_INET &&
            a.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            return ntohs(a.sin_port);
    }
    return -1;
}

// Reads the port the child sends through `fd`; -1 when it ends or 20 s pass first.
int read_port(int fd) {
    pollfd p{fd, POLLIN, 0};
    std::uint16_t port = 0;
    if (::poll(&p, 1, 20000) != 1 || ::read(fd, &port, sizeof port) != sizeof port) return -1;
    return port;
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

ChildServer::ChildServer(const std::function<ServeMux()>& make_mux) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    Fd from_child(ends[0]);
    Fd to_parent(ends[1]);
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ > 0) {
        ::close(to_parent.release());
        port_ = read_port(from_child.get());
        return;
    }
    // The child leaves only through _exit: nothing of the test process's state is torn down twice.
    // It listens on a port the system picks, and the first loop thread to run says which: the
    // listener is open by then, so the parent connects at once, and no other process can take the
    // port between the parent choosing it and the child binding it.
    ::close(from_child.release());
    std::once_flag told;
    HttpServer server("127.0.0.1:0", make_mux(), [&told, &to_parent] {
        std::call_once(told, [&to_parent] {
            const auto port = static_cast<std::uint16_t>(listening_port());
            if (::write(to_parent.get(), &port, sizeof port) != sizeof port) ::_exit(2);
        });
    });
    (void)server.listen_and_serve();  // returns only when serving failed; the parent then reads no port
    ::_exit(2);
}

ChildServer::~ChildServer() {
    // kill with -1 would signal every process this user may signal, so a failed fork must stop
    // here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

int ChildServer::connect() const {
    if (!started()) return -1;
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port_);
    if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        const timeval timeout{30, 0};
        (void)::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return s;
    }
    if (s >= 0) ::close(s);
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
    // recv gives 0 for an orderly close and -1 for a time-out or an error.
    got.closed = n == 0;
    return got;
}

}  // namespace platform

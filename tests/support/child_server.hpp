// The real server on a loopback port, in a child process of its own: the server serves until it
// fails, so the test process stays free to talk to it. Killed when the ChildServer goes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/server/serve_mux.hpp"

namespace platform {

// A descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

class ChildServer {
public:
    // `make_mux` runs in the child, which then serves what it gives on a loopback port the system
    // picks (port 0), and tells the parent which.
    explicit ChildServer(const std::function<ServeMux()>& make_mux);
    ~ChildServer();
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    // The child listens; false when it could not be made or did not listen within 20 s.
    bool started() const { return pid_ > 0 && port_ > 0; }
    // A connection to the server, with a 30 s receive time-out; -1 when it cannot be made.
    int connect() const;

private:
    int port_ = -1;
    pid_t pid_ = -1;
};

// Sends all of `bytes`; false when the connection fails first.
bool send_all(int fd, std::string_view bytes);
struct Received {
    std::string bytes;
    bool closed = false;  // the server closed the connection; else the receive time-out passed
};
// What arrives until the server closes the connection or the receive time-out passes.
Received read_until_closed(int fd);

}  // namespace platform

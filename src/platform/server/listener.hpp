// The listener: the address bound, connections accepted and handed to sessions (internal).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/error.hpp"
#include "platform/server/server_core.hpp"

namespace platform {

// Accepts on a loop of its own and hands each connection to a session on one of the serving loops.
class Listener {
public:
    Listener(net::io_context& loop, std::shared_ptr<ServerCore> core)
        : loop_(loop), acceptor_(loop), retry_(loop), core_(std::move(core)) {}

    // Opens, binds and listens; the error reads like "listen tcp :8080: bind: address already in use".
    Error open(const std::string& address);

    // Accepts the next connection. Whatever a new connection fails on (memory, say) ends that
    // connection only.
    void accept();

    // Whether an accept or its retry is under way.
    bool accepting() const { return accepting_ || retrying_; }

    Error failure;

private:
    // Temporary failures (out of file descriptors, a connection aborted before it was taken) are
    // waited out, as long-running servers do; anything else ends serving.
    void accept_failed(const error_code& ec);
    // Gives the connection `fd` to a session on the next loop.
    void hand_over(int fd);
    // Whether another connection may be taken now; if not, room is made and accepting waits a while.
    bool room_left();
    void make_room_for_connections(std::size_t open);

    // Connections taken at most each time the listening socket is ready, so that a retry or a
    // failure is seen between them.
    static constexpr int max_accepts_per_wake = 64;

    net::io_context& loop_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    std::shared_ptr<ServerCore> core_;
    std::string label_;
    tcp protocol_ = tcp::v6();
    std::chrono::milliseconds delay_{0};
    std::chrono::milliseconds room_wait_{0};
    bool accepting_ = false;
    bool retrying_ = false;
};

}  // namespace platform

// The listener: the address bound and listened on, connections accepted, accept failures waited out.
#include "platform/server/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "platform/base/output.hpp"
#include "platform/server/session.hpp"

namespace platform {

namespace {

bool temporary_accept_error(const error_code& ec) {
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case EPERM:
        case ETIMEDOUT: return true;
        default: return false;
    }
}

}  // namespace

Error Listener::open(const std::string& address) {
    const auto colon = address.rfind(':');
    const auto prefix = "listen tcp " + address + ": ";
    if (colon == std::string::npos) return Error(prefix + "missing port in address");
    const std::string host = address.substr(0, colon);
    const std::string_view digits = std::string_view(address).substr(colon + 1);
    unsigned short port = 0;
    const auto [end, bad] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (bad != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return Error(prefix + "invalid port");
    error_code ec;
    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
        candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
    } else {
        const auto ip = net::ip::make_address(host, ec);
        if (ec) return Error(prefix + lowercase_first(ec.message()));
        candidates = {tcp::endpoint(ip, port)};
    }
    Error last;
    for (const auto& ep : candidates) {
        acceptor_.open(ep.protocol(), ec);
        if (ec) {
            last = Error(prefix + "socket: " + lowercase_first(ec.message()));
            continue;
        }
        // An IPv6 socket that cannot take IPv4 too is given up for the IPv4 one; without
        // reuse_address a restart could not bind while the last run's connections linger.
        if (ep.protocol() == tcp::v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (ec) {
            last = Error(prefix + "setsockopt: " + lowercase_first(ec.message()));
            acceptor_.close(ec);
            continue;
        }
        acceptor_.bind(ep, ec);
        if (ec) {
            last = Error(prefix + "bind: " + lowercase_first(ec.message()));
            acceptor_.close(ec);
            if (last.message().find("in use") != std::string::npos) return last;
            continue;
        }
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            last = Error(prefix + "listen: " + lowercase_first(ec.message()));
            acceptor_.close(ec);
            continue;
        }
        acceptor_.non_blocking(true, ec);
        if (ec) {
            last = Error(prefix + "setsockopt: " + lowercase_first(ec.message()));
            acceptor_.close(ec);
            continue;
        }
        protocol_ = ep.protocol();
        label_ = (ep.protocol() == tcp::v6() ? "[::]:" : "0.0.0.0:") + std::to_string(port);
        if (!host.empty()) label_ = address;
        return {};
    }
    return last;
}

// The listener takes connections itself (accept4) and hands each descriptor to its loop, whose own
// thread makes the socket: each loop's reactor is then only ever touched by its own thread, as the
// loops' unlocked I/O requires (Asio accepting into a loop's socket would register it with that
// loop's reactor from the listener's thread).
void Listener::accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
        accepting_ = false;
        if (ec) return accept_failed(ec);
        for (int taken = 0; taken < max_accepts_per_wake; ++taken) {
            if (!room_left()) return;
            const int fd =
                ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return accept_failed(error_code(errno, boost::system::system_category()));
            }
            delay_ = room_wait_ = std::chrono::milliseconds(0);
            hand_over(fd);
        }
        accept();
    });
    accepting_ = true;
}

void Listener::hand_over(int fd) {
    const std::size_t open = core_->open.fetch_add(1, std::memory_order_relaxed) + 1;
    open_connections.rose_to(open);
    try {
        net::io_context& loop = core_->pick_loop();
        net::post(loop, [&loop, fd, protocol = protocol_, core = core_] {
            LoopSocket socket(loop);
            error_code ec;
            socket.assign(protocol, fd, ec);
            if (ec) {
                ::close(fd);
                core->open.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            std::make_shared<Session>(std::move(socket), core)->start();
        });
    } catch (const std::exception& e) {
        ::close(fd);
        core_->open.fetch_sub(1, std::memory_order_relaxed);
        log_loop_failure(e.what());
    }
    // Past the ceiling, room is made down to a sixteenth below it, so that rounds stay rare while
    // connections keep coming.
    if (open > core_->ceiling) make_room_for_connections(open);
}

void Listener::make_room_for_connections(std::size_t open) {
    core_->make_room(RoomFor::connections, open - core_->ceiling + core_->ceiling / 16, 0);
}

// Past the ceiling and a sixteenth more, new connections wait in the backlog until room is made:
// connections that cannot be closed yet (newcomers in their grace) then never take the
// descriptors kept for the exchanges, the store and the page.
bool Listener::room_left() {
    const std::size_t open = core_->open.load(std::memory_order_relaxed);
    if (open <= core_->ceiling + core_->ceiling / 16) return true;
    make_room_for_connections(open);
    room_wait_ = room_wait_.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(room_wait_ * 2, std::chrono::milliseconds(200));
    retry_.expires_after(room_wait_);
    retrying_ = true;
    retry_.async_wait([this](const error_code& wait_ec) {
        retrying_ = false;
        if (!wait_ec) accept();
    });
    return false;
}

void Listener::accept_failed(const error_code& ec) {
    if (!temporary_accept_error(ec)) {
        failure = Error("accept tcp " + label_ + ": accept4: " + lowercase_first(ec.message()));
        loop_.stop();
        return;
    }
    if (ec.value() == EMFILE || ec.value() == ENFILE)
        core_->make_room(RoomFor::descriptors, core_->open.load(std::memory_order_relaxed) / 16 + 1, 0);
    delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay_ * 2, std::chrono::milliseconds(1000));
    log("http: Accept error: accept tcp " + label_ + ": accept4: " + lowercase_first(ec.message()) +
        "; retrying in " + std::to_string(delay_.count()) + "ms");
    retry_.expires_after(delay_);
    retrying_ = true;
    retry_.async_wait([this](const error_code& wait_ec) {
        retrying_ = false;
        if (!wait_ec) accept();
    });
}

}  // namespace platform

// libcurl's multi interface driven by an Asio loop on the client's own thread.
#include "platform/client/curl_driver.hpp"

#include <poll.h>

#include <chrono>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/base/event_loop.hpp"
#include "platform/base/output.hpp"

namespace platform {

namespace net = boost::asio;
using boost::system::error_code;

// A socket of libcurl's that the loop watches for it; libcurl opens and closes it.
struct CurlDriver::Watch {
    Watch(net::io_context& io, curl_socket_t s) : fd(s), descriptor(io) {}

    curl_socket_t fd;
    net::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool waiting_in = false, waiting_out = false;
    bool check_posted = false;
    bool gone = false;
};

CurlDriver::CurlDriver(long max_connects, std::size_t stack_size)
    : guard_(net::make_work_guard(io_)), timer_(io_), stack_size_(stack_size) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    Multi multi(curl_multi_init());
    if (!multi) return;
    CURLM* m = multi.get();
    const bool ok = curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &CurlDriver::on_socket) == CURLM_OK &&
                    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
                    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &CurlDriver::on_timer) == CURLM_OK &&
                    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this) == CURLM_OK &&
                    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, max_connects) == CURLM_OK;
    if (!ok) return;
    multi_ = std::move(multi);
    (void)start_thread();  // refused, it is asked for again by the next exchange
}

Error CurlDriver::start_thread() {
    if (started_.load(std::memory_order_acquire)) return Error();
    std::lock_guard lock(thread_mutex_);
    if (thread_) return Error();
    try {
        thread_.emplace(stack_size_, [this] {
            make_log_thread_state();  // the loop logs the failures of what it runs
            run_loop(io_, client_failure_prefix);
        });
    } catch (const std::system_error& e) {
        return Error("no thread to run the exchange on: " + system_message(e.code().value()));
    }
    started_.store(true, std::memory_order_release);
    return Error();
}

CurlDriver::~CurlDriver() {
    stop();
    multi_.reset();  // closes the pooled connections, which tells on_socket about each
    for (auto& [fd, watch] : watches_) (void)watch->descriptor.release();
}

void CurlDriver::stop() {
    io_.stop();
    std::lock_guard lock(thread_mutex_);
    if (thread_) thread_->join();
}

void CurlDriver::act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_.get(), fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        transfer_done(msg->easy_handle, msg->data.result);
    }
}

int CurlDriver::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto& c = *static_cast<CurlDriver*>(self);
    if (what == CURL_POLL_REMOVE) {
        c.unwatch(fd);
        return 0;
    }
    std::shared_ptr<Watch> watch;
    if (const auto found = c.watches_.find(fd); found != c.watches_.end()) watch = found->second;
    if (!watch) {
        watch = std::make_shared<Watch>(c.io_, fd);
        error_code ec;
        watch->descriptor.assign(fd, ec);
        if (ec) return -1;
        c.watches_[fd] = watch;
    }
    watch->wanted = what;
    c.arm(watch);
    return 0;
}

void CurlDriver::unwatch(curl_socket_t fd) {
    const auto found = watches_.find(fd);
    if (found == watches_.end()) return;
    const auto watch = std::move(found->second);
    watches_.erase(found);
    watch->gone = true;
    error_code ec;
    watch->descriptor.cancel(ec);
    (void)watch->descriptor.release();  // libcurl closes it
}

// Waits for the socket to be ready in one direction, unless a wait for it is under way; then
// lets libcurl act and waits again for what it wants next.
void CurlDriver::wait(const std::shared_ptr<Watch>& watch, net::posix::stream_descriptor::wait_type type,
                      bool& waiting, int event) {
    if (waiting) return;
    waiting = true;
    // `waiting` is a member of *watch, which the handler keeps alive.
    watch->descriptor.async_wait(type, [this, watch, &waiting, event](const error_code& ec) {
        waiting = false;
        if (ec || watch->gone) return;
        act(watch->fd, event);
        arm(watch);
    });
}

void CurlDriver::arm(const std::shared_ptr<Watch>& watch) {
    if (watch->gone) return;
    Watch& w = *watch;
    const bool in = (w.wanted & CURL_POLL_IN) != 0, out = (w.wanted & CURL_POLL_OUT) != 0;
    if (in) wait(watch, net::posix::stream_descriptor::wait_read, watch->waiting_in, CURL_CSELECT_IN);
    if (out) wait(watch, net::posix::stream_descriptor::wait_write, watch->waiting_out, CURL_CSELECT_OUT);
    // The loop reports readiness as it changes: a socket that was ready before this wait
    // began (libcurl left bytes in it) is not reported again, so look for that now.
    if (w.check_posted || (!in && !out)) return;
    pollfd p{w.fd, static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return;
    const int events = ((p.revents & (POLLIN | POLLHUP)) != 0 ? CURL_CSELECT_IN : 0) |
                       ((p.revents & POLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                       ((p.revents & POLLERR) != 0 ? CURL_CSELECT_ERR : 0);
    w.check_posted = true;
    net::post(io_, [this, watch, events] {
        watch->check_posted = false;
        if (watch->gone) return;
        act(watch->fd, events);
        arm(watch);
    });
}

int CurlDriver::on_timer(CURLM*, long timeout_ms, void* self) {
    auto& c = *static_cast<CurlDriver*>(self);
    if (timeout_ms < 0) {
        c.timer_.cancel();
        return 0;
    }
    c.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    c.timer_.async_wait([&c](const error_code& ec) {
        if (!ec) c.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

}  // namespace platform

// libcurl's multi interface driven by an Asio loop on the client's own thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/error.hpp"
#include "platform/client/curl_handles.hpp"
#include "platform/client/sized_thread.hpp"

namespace platform {

// What a failure thrown out of the client's loop, or out of an exchange's completion, is logged
// with; the loop goes on.
inline constexpr std::string_view client_failure_prefix = "http client: ";

// The client's thread, its loop and the one multi handle that holds every transfer: the loop
// watches libcurl's sockets and keeps its timer, and tells of each transfer that is over.
class CurlDriver {
public:
    // Sets the multi handle's limit on its pool to `max_connects` and starts the loop's thread,
    // with a stack of `stack_size` bytes.
    CurlDriver(long max_connects, std::size_t stack_size);
    CurlDriver(const CurlDriver&) = delete;
    CurlDriver& operator=(const CurlDriver&) = delete;

    bool ready() const { return multi_ != nullptr; }

    // Starts the loop's thread unless it runs: a thread refused (the process or its user at their
    // limit of threads) is asked for again on the next call. The error says why none could be had.
    Error start_thread();

    boost::asio::io_context& io() { return io_; }

protected:
    ~CurlDriver();

    // Stops the loop and waits for its thread to end.
    void stop();

    CURLM* multi() const { return multi_.get(); }

    // A transfer of the multi handle is over; runs on the loop's thread.
    virtual void transfer_done(CURL* easy, CURLcode rc) = 0;

private:
    struct Watch;

    void act(curl_socket_t fd, int events);
    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
    void unwatch(curl_socket_t fd);
    void wait(const std::shared_ptr<Watch>& watch, boost::asio::posix::stream_descriptor::wait_type type,
              bool& waiting, int event);
    void arm(const std::shared_ptr<Watch>& watch);
    static int on_timer(CURLM*, long timeout_ms, void* self);

    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    boost::asio::steady_timer timer_;
    Multi multi_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::size_t stack_size_;
    std::mutex thread_mutex_;  // over the making of thread_
    std::atomic<bool> started_{false};
    std::optional<SizedThread> thread_;
};

}  // namespace platform

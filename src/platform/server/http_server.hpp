// An HTTP/1.1 server: persistent connections served on a pool of event-loop threads, one loop per
// core. A reply that waits on the network is finished later on its connection's own loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.hpp"
#include "platform/server/serve_mux.hpp"

namespace platform {

struct ServerCore;

class HttpServer {
public:
    // `address` is ":port" for every interface (IPv6 and IPv4) or "host:port"; every request goes
    // to `mux`. `make_thread_state`, when given, runs on each loop thread before it serves: it
    // makes that thread's copy of what the handlers keep per thread, which glibc could not make
    // later once memory runs short.
    HttpServer(std::string address, ServeMux mux, std::function<void()> make_thread_state = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens and serves until listening or accepting fails for good; returns that failure.
    Error listen_and_serve();

private:
    std::string address_;
    std::function<void()> make_thread_state_;
    std::shared_ptr<ServerCore> core_;
};

}  // namespace platform

// An HTTP/1.1 server: persistent connections served on a pool of event-loop threads, one loop per
// core. A reply that waits on the network is finished later on its connection's own loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.hpp"
#include "platform/server/serve_mux.hpp"

namespace platform {

class HttpServer {
public:
    // `address` is ":port" for every interface (IPv6 and IPv4) or "host:port".
    // Every request goes to `mux`.
    HttpServer(std::string address, ServeMux mux);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens and serves until listening or accepting fails for good; returns that failure.
    Error listen_and_serve();

    struct Core;

private:
    std::string address_;
    std::shared_ptr<Core> core_;
};

}  // namespace platform

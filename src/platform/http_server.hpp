// An HTTP/1.1 server: persistent connections served on a pool of event-loop threads, one loop per
// core. A reply that waits on the network is finished later on its connection's own loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace platform {

// Bytes allowed for a request line and its header fields, the blank line included.
inline constexpr std::size_t max_request_head = (1 << 20) + 4096;

class HttpServer {
public:
    // `address` is ":port" for every interface (IPv6 and IPv4) or "host:port".
    HttpServer(std::string address, Handler handler);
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

// Parses a request-target into its decoded path and raw query; false when it is not a valid
// target for `method`.
bool parse_request_target(std::string_view method, std::string_view target, std::string& path,
                          std::string& raw_query);

// True when `host` is an acceptable Host header value.
bool valid_host_header(std::string_view host);

// The current time in the HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT"), held by the calling
// thread until its next call.
std::string_view http_date_now();

}  // namespace platform

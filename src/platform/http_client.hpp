// An HTTPS client over libcurl: one process-wide pool of connections, redirects followed by us so
// that their count, their methods and their schemes are ours to decide.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace platform {

// The final reply of an exchange, after any redirects.
struct ClientResponse {
    int status_code = 0;
    std::string status;  // code and reason phrase, "200 OK"
    // The reply's header fields as received. When the body came gzip-encoded and was decoded,
    // Content-Encoding and Content-Length are left out, since they describe the encoded bytes.
    Headers headers;
    std::string body;
};

// Replies with larger bodies are refused rather than read into memory.
inline constexpr std::size_t max_reply_body = 16 << 20;

// POSTs `body` to `url` with the given header fields. Content-Length is always the length of
// `body`, whatever `headers` says; the client adds Host, User-Agent and Accept-Encoding gzip.
//
// Redirects are followed up to 10 requests in all and only to https URLs: 301, 302 and 303 turn
// into a GET without body, 307 and 308 repeat the POST. Proxies come from HTTPS_PROXY, HTTP_PROXY
// and NO_PROXY (or their lower-case forms), trusted certificates from SSL_CERT_FILE and
// SSL_CERT_DIR when set, else the system's; the environment is read at the first exchange.
//
// The error's message names the method, the quoted URL and the cause, as in
// Post "https://host/token": stopped after 10 redirects. Blocks until the reply is read, with no
// overall time limit; call it from a thread meant for blocking work.
std::pair<ClientResponse, Error> http_post(std::string_view url, const Headers& headers,
                                           std::string_view body);

}  // namespace platform

// An HTTPS client over libcurl's multi interface, driven by an Asio loop: one process-wide pool of
// connections, redirects followed by us so that their count, methods, schemes and origins are ours
// to decide.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/held_memory.hpp"
#include "platform/base/move_only_function.hpp"
#include "platform/client/client_response.hpp"
#include "platform/client/client_settings.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/pending_reply.hpp"

namespace platform {

struct ClientExchange;
class Client;

// The client of the process's exchanges. Its http_post starts POSTing `body` to `url` with the given header
// fields and returns at once. Content-Length is always the length of `body`, whatever `headers` says; the
// client adds Host, User-Agent and Accept-Encoding gzip.
//
// Redirects are followed up to 10 requests in all and only to https URLs: 301, 302 and 303 turn
// into a GET without body; 307 and 308 repeat the POST, but only within the origin (scheme, host
// and port) of `url`, since the body may carry credentials. Proxies come from HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY (or their lower-case forms), trusted certificates from SSL_CERT_FILE and
// SSL_CERT_DIR when set, else the system's, as the client's settings give them.
//
// The error's message names the method, the quoted URL and the cause, as in
// Post "https://host/token": stopped after 10 redirects. There is no overall time limit.
//
// What the exchange holds (the request body, the reply and its header fields) is counted against
// the memory budget; an exchange that would pass it fails ("... past the memory budget"), at once
// and on the calling thread when the request body alone would. So does an exchange for which the
// client's thread cannot be had, which is asked for again by the next one. Both errors have the
// code exchange_unavailable.
//
// Every exchange of the process runs on one thread of the client's own, which drives all their
// sockets and timers and keeps one pool of connections and one parsed set of trusted
// certificates. `read` runs on that thread (or, refused at once, on the calling one), whose stack
// has room to read a JSON value nested json::max_read_depth levels deep, and every exchange waits
// while it runs.
//
// The client, its thread and libcurl are made at the first exchange, so that a process that makes
// none spends nothing on them; the client stops its thread when it goes, dropping the exchanges
// still under way.
class HttpClient {
public:
    explicit HttpClient(ClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The exchange for a handler's pending reply, handed over to it: should the caller leave
    // first, the exchange is abandoned. `read` is given the reply or the error, may read the
    // reply's body there (json::read_value), and gives the completion that the reply then runs on
    // the caller's own loop.
    using ReadReply = MoveOnlyFunction<PendingReply::Finish(ClientResponse, Error)>;
    void http_post(std::string url, Headers headers, std::string body, PendingReply reply, ReadReply read);

private:
    Client& client();
    // The exchange, counted against the budget; none, with the error, when it cannot be had.
    std::pair<std::shared_ptr<ClientExchange>, Error> make_exchange(Client& c, std::string& url,
                                                                    Headers& headers, std::string& body);

    const ClientSettings settings_;
    std::once_flag made_;
    std::unique_ptr<Client> client_;
};

}  // namespace platform

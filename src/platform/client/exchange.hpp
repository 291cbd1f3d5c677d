// The exchanges under way: their requests, the redirects followed, the replies and errors given.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/held_memory.hpp"
#include "platform/base/move_only_function.hpp"
#include "platform/client/client_response.hpp"
#include "platform/client/client_settings.hpp"
#include "platform/client/curl_driver.hpp"
#include "platform/client/curl_handles.hpp"
#include "platform/client/reply_hop.hpp"
#include "platform/client/url_parts.hpp"
#include "platform/http/headers.hpp"

namespace platform {

// What an exchange gives: the reply, or an error and an empty reply.
using PostDone = MoveOnlyFunction<void(ClientResponse, Error)>;

// One exchange: the request as asked for, the hop under way, and whom to tell at the end.
struct ClientExchange {
    explicit ClientExchange(boost::asio::io_context& io) : handshake_timer(io) {}

    std::string url;  // of the hop under way
    Headers headers;
    std::string body;
    HeldMemory body_held;
    PostDone done;

    UrlParts first;  // of the URL asked for
    bool with_body = true;
    bool decode = true;
    int request = 1;

    Easy easy;
    Slist header_list;
    Hop hop;
    char error_text[CURL_ERROR_SIZE] = {};
    boost::asio::steady_timer handshake_timer;
};

using Exchange = ClientExchange;

class Client;

// An exchange under way, for its caller to abandon.
class PendingPost {
public:
    PendingPost() = default;
    PendingPost(Client& client, std::weak_ptr<Exchange> exchange)
        : client_(&client), exchange_(std::move(exchange)) {}
    // Ends the exchange, from any thread: its connection is given up and `done` is dropped without
    // being called. Does nothing once the exchange is over.
    void cancel() const;

private:
    Client* client_ = nullptr;
    std::weak_ptr<Exchange> exchange_;
};

// The client: every exchange of the process, on the driver's loop, its multi handle holding the
// pool of connections and the cached certificates.
class Client final : public CurlDriver {
public:
    explicit Client(ClientSettings settings);
    ~Client();

    void post(std::shared_ptr<Exchange> exchange);

    // Ends an exchange whose caller has gone: its transfer is dropped and nobody is told.
    void abandon(Exchange& ex);

private:
    static void log_client_failure(std::string_view what);
    static void fail(Exchange& ex, const std::string& cause);

    void start(std::shared_ptr<Exchange> x);
    void start_hop(Exchange& ex);
    void hop_done(Exchange& ex, CURLcode rc);
    void end(Exchange& ex, const std::string& cause, int code = 0);
    void end(Exchange& ex, ClientResponse reply, Error err = {});
    void size_pool();
    static CURLcode on_ssl_ctx(CURL* h, void* ssl_ctx, void* user);
    void transfer_done(CURL* easy, CURLcode rc) override;

    const ClientSettings settings_;
    std::unordered_map<CURL*, std::shared_ptr<Exchange>> exchanges_;
};

}  // namespace platform

// The client's public face: starting a POST and abandoning it.
#include "platform/client/http_client.hpp"

#include <boost/asio/post.hpp>

#include "platform/client/exchange.hpp"
#include "platform/client/url_parts.hpp"

namespace platform {

namespace net = boost::asio;

// Turns a POST into an exchange for the client's loop and lets a caller that leaves drop it.
// http_post builds the exchange on the calling thread, ties it to the pending reply, then posts it
// to the loop, where its transfer runs. A refusal skips the loop: read gets the error before
// http_post returns.
HttpClient::HttpClient(ClientSettings settings) : settings_(std::move(settings)) {}

HttpClient::~HttpClient() = default;

Client& HttpClient::client() {
    // Concurrent first calls wait here for one client; should making it throw, the next call tries
    // again.
    std::call_once(made_, [this] { client_ = std::make_unique<Client>(settings_); });
    return *client_;
}

std::pair<std::shared_ptr<Exchange>, Error> HttpClient::make_exchange(Client& c, std::string& url,
                                                                      Headers& headers, std::string& body) {
    if (const Error no_thread = c.start_thread())
        return {nullptr,
                Error("Post \"" + url_for_error(url) + "\": " + no_thread.message(), exchange_unavailable)};
    auto ex = std::make_shared<Exchange>(c.io());
    // Capacities count, not lengths: a 10-byte body in a 4096-byte buffer adds 4096. The sum and
    // the refusal precede the moves below because both still read the arguments.
    std::size_t size = url.capacity() + body.capacity();
    for (const auto& f : headers.fields()) size += sizeof f + f.name.capacity() + f.value.capacity();
    if (!ex->body_held.add(size))
        return {nullptr, Error("Post \"" + url_for_error(url) + "\": request past the memory budget",
                               exchange_unavailable)};
    ex->url = std::move(url);
    ex->headers = std::move(headers);
    ex->body = std::move(body);
    return {std::move(ex), Error()};
}

void HttpClient::http_post(std::string url, Headers headers, std::string body, PendingReply reply,
                           ReadReply read) {
    Client& c = client();
    auto [ex, refused] = make_exchange(c, url, headers, body);
    if (!ex) {
        reply.finish(read(ClientResponse{}, std::move(refused)));
        return;
    }
    // A caller that leaves before the exchange is over takes it with it.
    HandedOverReply handed = std::move(reply).hand_over([pending = PendingPost(c, ex)] { pending.cancel(); });
    // Set before the post, since the loop's thread may start the exchange at once and a failing
    // start calls done.
    ex->done = [handed = std::move(handed), read = std::move(read)](ClientResponse answer,
                                                                    Error err) mutable {
        handed.finish(read(std::move(answer), std::move(err)));
    };
    c.post(std::move(ex));
}

void PendingPost::cancel() const {
    if (client_ == nullptr || exchange_.expired()) return;
    Client& c = *client_;
    // The exchange may end before this task runs, so the weak pointer is locked again on the
    // loop's thread, where start and end also change the client's table.
    net::post(c.io(), [&c, exchange = exchange_] {
        if (const auto ex = exchange.lock()) c.abandon(*ex);
    });
}

}  // namespace platform

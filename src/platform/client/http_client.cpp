// The client's public face: starting a POST and abandoning it.
#include "platform/client/http_client.hpp"

#include <boost/asio/post.hpp>

#include "platform/client/exchange.hpp"
#include "platform/client/url_parts.hpp"

namespace platform {

namespace net = boost::asio;

HttpClient::HttpClient(ClientSettings settings) : settings_(std::move(settings)) {}

HttpClient::~HttpClient() = default;

Client& HttpClient::client() {
    std::call_once(made_, [this] { client_ = std::make_unique<Client>(settings_); });
    return *client_;
}

PendingPost HttpClient::http_post(std::string url, Headers headers, std::string body, PostDone done) {
    Client& c = client();
    if (const Error no_thread = c.start_thread()) {
        done(ClientResponse{},
             Error("Post \"" + url_for_error(url) + "\": " + no_thread.message(), exchange_unavailable));
        return {};
    }
    auto ex = std::make_shared<Exchange>(c.io());
    std::size_t size = url.capacity() + body.capacity();
    for (const auto& f : headers.fields()) size += sizeof f + f.name.capacity() + f.value.capacity();
    if (!ex->body_held.add(size)) {
        done(ClientResponse{}, Error("Post \"" + url_for_error(url) + "\": request past the memory budget",
                                     exchange_unavailable));
        return {};
    }
    ex->url = std::move(url);
    ex->headers = std::move(headers);
    ex->body = std::move(body);
    ex->done = std::move(done);
    PendingPost pending(c, ex);
    c.post(std::move(ex));
    return pending;
}

void PendingPost::cancel() const {
    if (client_ == nullptr || exchange_.expired()) return;
    Client& c = *client_;
    net::post(c.io(), [&c, exchange = exchange_] {
        if (const auto ex = exchange.lock()) c.abandon(*ex);
    });
}

}  // namespace platform

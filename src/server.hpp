// The service's central record: its route table and its token store.
//
// Naming: the names that other parts of the system see keep the spelling they are known by there
// (`server`, `serveHTTP`, `response`, `routes`, the handler factories, `Store`, `dbStore` with
// `Open`, `Close` and `db`, `schema`, and the records templates and encoders read, `Claims` and
// `File`, with their fields); every other name follows the platform's rule: types in
// UpperCamelCase, functions and variables in snake_case. The service lives in namespace oauth_voq.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "middleware.hpp"
#include "platform/base/error.hpp"
#include "platform/base/spent_values.hpp"
#include "platform/client/client_settings.hpp"
#include "platform/client/http_client.hpp"
#include "platform/http/response.hpp"
#include "platform/server/router.hpp"
#include "platform/server/serve_mux.hpp"
#include "store.hpp"

namespace oauth_voq {

// The client settings of the exchanges with the token endpoint, from the environment.
struct ExchangeSettings {
    std::string client_id;
    std::string client_secret;
    std::string redirect_uri;  // the default when unset
    std::string token_url;
    // Why no exchange can be made (names the variable, never its value); empty when none.
    std::string problem;
};

// Reads them (routes.auth.cpp).
ExchangeSettings read_exchange_settings();

// Everything the service takes from the environment, read once at start-up (main.cpp) and handed
// to what uses it.
struct Settings {
    ExchangeSettings exchange;
    platform::ClientSettings client;
};

Settings read_settings();

// The port served, on every interface.
inline constexpr int service_port = 8080;

// A code traded for the page's flow cookie is remembered this long: the cookie lives 10 minutes, and
// a landing older than that is refused by the authorization server anyway (codes live minutes).
inline constexpr std::chrono::seconds traded_code_lifetime{600};
// And this many at most, the oldest forgotten first. A person trades a handful of codes in ten
// minutes, so the bound is never reached in use; at about 100 bytes a code it costs a megabyte at
// most. A flood of codes the token endpoint accepts can only make the oldest be forgotten, which
// gives back the behaviour of a service that remembers nothing.
inline constexpr std::size_t max_traded_codes = 10000;

struct server {
    explicit server(const Settings& from);
    // The logging wrapper and the handlers refer to the record: it stays where it was made.
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    server(server&&) = delete;
    server& operator=(server&&) = delete;

    platform::Router router;
    std::unique_ptr<Store> store;
    // Given when the record is made, and shared by the handlers that use them.
    const ExchangeSettings settings;
    // Makes the exchanges with the token endpoint, on a thread of its own.
    platform::HttpClient client;
    // Keyed hashes of the codes traded for the page's flow cookie, with the time of each trade.
    platform::SpentValues traded_codes;

    // Fills the route table (routes.cpp).
    void routes();

    // The one handler of every request: logs it and hands it to the router.
    void serveHTTP(platform::Response& w, platform::Request& r);

    // Writes a JSON reply: Content-Type application/json, `status`, then `data` in the JSON form
    // and a line break, or no body when `data` holds no value. It needs nothing of the record, so
    // that a reply finished later refers to nothing that may be gone by then.
    static void response(platform::Response& w, const platform::Request& r,
                         const std::optional<boost::json::value>& data, int status);
    // The same reply for a JSON string, written straight from its text.
    static void response(platform::Response& w, const platform::Request& r, std::string_view text,
                         int status);
    // The same reply for a body the caller has made in the JSON form in w.body_buffer().
    static void json_response(platform::Response& w, int status);

    // Handler factories (routes.auth.cpp).
    platform::Handler handleIndex();
    platform::Handler handleRedirect();
    platform::Handler handleRefresh();
    platform::Handler handleTest();

private:
    struct RouteRequest {
        const platform::Router* router;
        void operator()(platform::Response& w, platform::Request& r) const { router->serve(w, r); }
    };
    // logRequestMiddleware in front of the router, made once with the record.
    decltype(logRequestMiddleware(RouteRequest{})) logged_router_;
};

// The handler of every connection, built once: fills `s`'s route table and puts the multiplexer
// (which answers "*" targets, CONNECT to host:port and unclean paths itself) in front of
// serveHTTP. The multiplexer refers to `s`, which must outlive it.
platform::ServeMux request_handler(server& s);

// Start-up and serving; returns only with the error that stopped the service.
platform::Error run(const Settings& settings);

}  // namespace oauth_voq

// The service's central record: its route table and its token store.
#pragma once

#include <memory>
#include <optional>

#include <boost/json/value.hpp>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/router.hpp"
#include "store.hpp"

struct server {
    server() = default;
    // Handlers keep a reference to the record: it stays where it was made.
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    platform::Router router;
    std::unique_ptr<Store> store;

    // Fills the route table (routes.cpp).
    void routes();

    // The one handler of every request: logs it and hands it to the router.
    void serveHTTP(platform::ResponseWriter& w, platform::Request& r);

    // Writes a JSON reply: Content-Type application/json, `status`, then `data` in the JSON form
    // and a line break, or no body when `data` holds no value.
    void response(platform::ResponseWriter& w, const platform::Request& r,
                  const std::optional<boost::json::value>& data, int status);

    // Handler factories (routes.auth.cpp).
    platform::Handler handleIndex();
    platform::Handler handleRedirect();
    platform::Handler handleTest();
};

// Start-up and serving; returns only with the error that stopped the service.
platform::Error run();

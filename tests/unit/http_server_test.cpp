// The server's start-up refusals that come before any socket is opened.
#include <gtest/gtest.h>

#include "platform/server/http_server.hpp"

namespace {

TEST(HttpServer, RefusesAnAddressWithoutAUsablePort) {
    struct Case {
        const char* address;
        const char* error;
    };
    const Case cases[] = {
        {":65536", "listen tcp :65536: invalid port"},
        {":99999999999", "listen tcp :99999999999: invalid port"},
        {":-1", "listen tcp :-1: invalid port"},
        {":+80", "listen tcp :+80: invalid port"},
        {":80x", "listen tcp :80x: invalid port"},
        {": 80", "listen tcp : 80: invalid port"},
        {"127.0.0.1:", "listen tcp 127.0.0.1:: invalid port"},
        {"8080", "listen tcp 8080: missing port in address"},
    };
    for (const auto& c : cases) {
        platform::HttpServer server(c.address, [](platform::ResponseWriter&, platform::Request&) {});
        EXPECT_EQ(server.listen_and_serve().message(), c.error) << c.address;
    }
}

}  // namespace

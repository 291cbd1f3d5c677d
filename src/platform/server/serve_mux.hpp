// The request multiplexer in front of the handlers: it answers the requests that no handler
// should see (OPTIONS *, other "*" targets, CONNECT to host:port, paths not in clean form) and
// hands every other request to the handler whose pattern matches its path.
#pragma once

#include <string>
#include <vector>

#include "platform/http/response.hpp"

namespace platform {

class ServeMux {
public:
    // A pattern ending in "/" covers the whole subtree under it ("/" covers every path); any
    // other pattern matches its path exactly. The longest matching pattern wins.
    void handle(std::string pattern, Handler handler);

    void serve(Response& w, Request& r) const;

private:
    struct Entry {
        std::string pattern;
        Handler handler;
    };
    const Handler* match(const std::string& path) const;

    std::vector<Entry> entries_;
};

}  // namespace platform

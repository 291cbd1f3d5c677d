// A request router: exact paths and methods, tried in the order they were added.
#pragma once

#include <string>
#include <vector>

#include "platform/http/response.hpp"

namespace platform {

class Router {
public:
    // Adds a route that matches exactly `path` (the decoded request path) and `method`.
    void handle(std::string path, std::string method, Handler handler);

    // Calls the first matching route's handler, or answers 405 (the path is known but not with
    // that method) or 404 itself. Behind the multiplexer only a CONNECT can arrive with a path not
    // in clean form: it gets the 301 to the clean path.
    void serve(Response& w, Request& r) const;

private:
    struct Route {
        std::string path;
        std::string method;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace platform

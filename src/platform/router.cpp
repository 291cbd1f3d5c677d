/*
 * Picks a handler by exact path and method, trying the routes in the order they were added, so the
 * first of two equal routes wins. An unclean path is redirected before the routes are looked at. A
 * request without a route is answered here, with 404 or 405.
 */
#include "platform/router.hpp"

#include "platform/path_clean.hpp"
#include "platform/serve_mux.hpp"

namespace platform {

void Router::handle(std::string path, std::string method, Handler handler) {
    routes_.push_back({std::move(path), std::move(method), std::move(handler)});
}

void Router::serve(ResponseWriter& w, Request& r) const {
    // Requests that reach the router uncleaned (CONNECT with a path) are sent to the clean path.
    if (!is_clean_path(r.path)) {
        const std::string clean = clean_path(r.path);
        std::string location = escape_path(clean);
        if (!r.raw_query.empty()) location.append("?").append(r.raw_query);
        w.header().set("Location", std::move(location));
        w.write_header(301);
        return;
    }
    // Tells the two failures apart: a path registered for GET alone answers POST with 405, an
    // unregistered one with 404.
    bool path_known = false;
    for (const auto& route : routes_) {
        if (route.path != r.path) continue;
        path_known = true;
        if (route.method == r.method) {
            route.handler(w, r);
            return;
        }
    }
    if (path_known) {
        w.write_header(405);
        return;
    }
    not_found(w);
}

void not_found(ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.write_header(404);
    w.write("404 page not found\n");
}

}  // namespace platform

#include "platform/server/router.hpp"

#include "platform/server/path_clean.hpp"
#include "platform/server/routing_replies.hpp"

namespace platform {

void Router::handle(std::string path, std::string method, Handler handler) {
    routes_.push_back({std::move(path), std::move(method), std::move(handler)});
}

void Router::serve(Response& w, Request& r) const {
    // The multiplexer sends every other request here cleaned; a CONNECT with a path it passes on
    // as sent.
    if (r.method == "CONNECT" && !is_clean_path(r.path)) return redirect_to_clean_path(w, r);
    bool path_known = false;
    for (const auto& route : routes_) {
        if (route.path != r.path) continue;
        path_known = true;
        if (route.method == r.method) {
            route.handler(w, r);
            return;
        }
    }
    if (path_known) return method_not_allowed(w);
    not_found(w);
}

}  // namespace platform

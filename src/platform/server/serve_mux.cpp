/*
 * Picks one outcome for each request by testing the "*" target, then CONNECT, then an unclean
 * path, and only then looking for a pattern. Handlers run directly on the caller's Response and
 * Request.
 */
#include "platform/server/serve_mux.hpp"

#include "platform/server/path_clean.hpp"
#include "platform/server/routing_replies.hpp"

namespace platform {

namespace {

void options_star(Response& w) {
    w.header().set("Content-Length", "0");
    w.write_header(200);
}

void bad_star_request(Response& w, const Request& r) {
    if (r.version >= 11) w.header().set("Connection", "close");
    w.write_header(400);
}

}  // namespace

void ServeMux::handle(std::string pattern, Handler handler) {
    entries_.push_back({std::move(pattern), std::move(handler)});
}

const Handler* ServeMux::match(const std::string& path) const {
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
        // The empty check comes first because back() on an empty pattern is undefined.
        const bool subtree = !e.pattern.empty() && e.pattern.back() == '/';
        const bool hit = subtree ? path.starts_with(e.pattern) : path == e.pattern;
        // For /a/b/c, the pattern /a/b/ (5 characters) beats /a/ (3); between equal lengths the
        // one added first stays.
        if (hit && (!best || e.pattern.size() > best->pattern.size())) best = &e;
    }
    // Points into entries_, so a later handle() may invalidate it.
    return best ? &best->handler : nullptr;
}

void ServeMux::serve(Response& w, Request& r) const {
    if (r.target == "*") {
        if (r.method == "OPTIONS")
            options_star(w);
        else
            bad_star_request(w, r);
        return;
    }
    if (r.method == "CONNECT") {
        // An authority-form target has no path, which no pattern matches; a CONNECT with a path
        // goes to its handler uncleaned.
        if (const Handler* h = match(r.path)) return (*h)(w, r);
        return not_found(w);
    }
    if (!is_clean_path(r.path)) return redirect_to_clean_path(w, r);
    if (const Handler* h = match(r.path)) return (*h)(w, r);
    not_found(w);
}

}  // namespace platform

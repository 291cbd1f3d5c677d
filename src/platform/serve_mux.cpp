/*
 * Sends a request to the handler whose pattern fits its path best, and answers itself when there
 * is none. The target "*" is dealt with first, then CONNECT, and only the remaining requests have
 * their path checked and, if unclean, redirected. The escaping helpers at the end build the
 * redirect's Location and its small HTML body.
 */
#include "platform/serve_mux.hpp"

#include "platform/path_clean.hpp"
#include "platform/router.hpp"

namespace platform {

namespace {

void redirect_permanently(ResponseWriter& w, const Request& r, const std::string& location) {
    w.header().set("Location", location);
    const bool get = r.method == "GET";
    // HEAD gets the Content-Type that GET gets but no body; other methods get the Location and
    // status alone.
    if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write_header(301);
    if (get) w.write("<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n");
}

void options_star(ResponseWriter& w) {
    w.header().set("Content-Length", "0");
    w.write_header(200);
}

void bad_star_request(ResponseWriter& w, const Request& r) {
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
        // A pattern ending in "/" stands for all below it: "/a/" takes "/a/" and "/a/b" but not
        // "/a". Other patterns must equal the path.
        const bool subtree = !e.pattern.empty() && e.pattern.back() == '/';
        const bool hit = subtree ? path.starts_with(e.pattern) : path == e.pattern;
        // The longest pattern wins whatever the order of registration: "/a/b" goes to "/a/" rather
        // than "/". As the comparison is strict, the first of two equal patterns stays.
        if (hit && (!best || e.pattern.size() > best->pattern.size())) best = &e;
    }
    return best ? &best->handler : nullptr;
}

void ServeMux::serve(ResponseWriter& w, Request& r) const {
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
    if (!is_clean_path(r.path)) {
        const std::string clean = clean_path(r.path);
        std::string location = escape_path(clean);
        // The query is added after the escaping, which would turn its "?" into %3F.
        if (!r.raw_query.empty()) location.append("?").append(r.raw_query);
        return redirect_permanently(w, r, location);
    }
    if (const Handler* h = match(r.path)) return (*h)(w, r);
    not_found(w);
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            // One pass over the input, so the "&" of an entity just written is not escaped again.
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string escape_path(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // "/" is kept, so segments stay apart. "%" is not, so the path must come in unescaped:
        // "%20" would become "%2520".
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            // The high four bits, then the low four: a space, 0x20, gives "%20". The unsigned loop
            // variable keeps bytes above 127 within the table.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace platform

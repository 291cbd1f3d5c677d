/*
 * Fills in the fixed replies on the Response it is given: headers first, then the status, then any
 * body.
 */
#include "platform/server/routing_replies.hpp"

#include "platform/server/path_clean.hpp"

namespace platform {

void redirect_to_clean_path(Response& w, const Request& r) {
    // The path was decoded, so it is escaped again after cleaning; the query is still raw and goes
    // on unchanged.
    std::string location = escape_path(clean_path(r.path));
    if (!r.raw_query.empty()) location.append("?").append(r.raw_query);
    const bool get = r.method == "GET";
    if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Location", location);
    w.write_header(301);
    // The query may hold HTML characters: x=1&y=2 stays so in Location but becomes x=1&amp;y=2 in
    // the link.
    if (get) w.write("<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n");
}

void not_found(Response& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.write_header(404);
    w.write("404 page not found\n");
}

void method_not_allowed(Response& w) {
    w.write_header(405);
}

std::string html_escape(std::string_view text) {
    std::string out;
    // A lower bound only: each escaped character grows to four or five bytes.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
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

}  // namespace platform

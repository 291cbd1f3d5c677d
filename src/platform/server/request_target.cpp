/*
 * Splits a request target into a percent-decoded path and a still encoded query, and checks Host
 * values byte by byte. The query is cut off first, then the target's form decides where the path
 * begins: at once, after scheme and authority, or nowhere. True with an empty path therefore means
 * a target that carries none.
 */
#include "platform/server/request_target.hpp"

#include <cctype>

#include <boost/url/pct_string_view.hpp>

namespace platform {

namespace {

// The path of a request target, percent-decoded ("+" stays itself in a path); false for a
// malformed escape or a control byte.
bool percent_decode(std::string_view in, std::string& out) {
    for (const unsigned char c : in)
        if (c < 0x20 || c == 0x7f) return false;
    // Checks the escapes before anything is decoded, so `out` is left untouched on failure.
    const auto escaped = boost::urls::make_pct_string_view(in);
    if (!escaped) return false;
    out = escaped->decode();
    return true;
}

bool scheme_prefix(std::string_view s, std::size_t& colon) {
    // The emptiness test guards s[0]; the casts matter because the character tests are undefined
    // for negative char values.
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ':') {
            colon = i;
            return true;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

// On false the outputs may be partly filled: a bad path still leaves the query in `raw_query`.
bool parse_request_target(std::string_view method, std::string_view target, std::string& path,
                          std::string& raw_query) {
    path.clear();
    raw_query.clear();
    if (target.empty()) return false;
    if (target == "*") {
        path.assign(1, '*');
        return true;
    }
    std::string_view rest = target;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        raw_query.assign(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    for (char c : raw_query)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    // CONNECT names a host and port: there is no path.
    if (method == "CONNECT" && !rest.starts_with('/')) return true;
    if (rest.starts_with('/')) return percent_decode(rest, path);
    std::size_t colon = 0;
    if (!scheme_prefix(rest, colon)) return false;
    rest.remove_prefix(colon + 1);
    if (!rest.starts_with("//")) return true;  // opaque: no path
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return true;
    return percent_decode(rest.substr(slash), path);
}

// Looks at characters only, not at their arrangement; an empty value passes.
bool valid_host_header(std::string_view host) {
    for (unsigned char c : host) {
        const bool ok = std::isalnum(c) ||
                        std::string_view("!$%&'()*+,-.:;=[]_~@").find(char(c)) != std::string_view::npos ||
                        c >= 0x80;
        if (!ok) return false;
    }
    return true;
}

}  // namespace platform

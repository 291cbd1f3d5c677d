#include "middleware.hpp"

#include "platform/form.hpp"
#include "platform/output.hpp"

std::string loggedTarget(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view query = target.substr(q + 1);
    bool first = true;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!first) out.push_back('&');
        first = false;
        // Compare the name as the form lookup reads it, so an escaped "s%65cret" is caught too.
        const auto eq = pair.find('=');
        const auto fields = platform::parse_query(pair);
        if (eq != std::string_view::npos && !fields.empty() && fields.front().first == "secret")
            out.append(pair.substr(0, eq + 1)).append("REDACTED");
        else
            out.append(pair);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

platform::Handler logRequestMiddleware(platform::Handler next) {
    return [next = std::move(next)](platform::ResponseWriter& w, platform::Request& r) {
        std::string line;
        line.reserve(r.method.size() + r.target.size() + 3);
        line.append("[").append(r.method).append("] ").append(loggedTarget(r.target));
        platform::log(line);
        next(w, r);
    };
}

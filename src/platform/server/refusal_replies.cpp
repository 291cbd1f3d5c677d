// Refusals for requests the service never sees.
#include "platform/server/refusal_replies.hpp"

#include <string_view>

#include "platform/http/response.hpp"
#include "platform/http/status_text.hpp"
#include "platform/server/reply_framing.hpp"

namespace platform {

namespace {

// Builds the whole reply as one string from a status and a text alone, so it needs no Request or
// writer and works even when no head could be parsed.
std::string canned_reply(int status, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += status_text(status);
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
    out += http_date_now();
    out += "\r\nContent-Length: ";
    // Counted from the same `body` that is appended below, so length and bytes agree: "400 Bad
    // Request" gives 15.
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace

std::string bad_request() {
    return canned_reply(400, "400 Bad Request");
}
std::string head_too_large() {
    return canned_reply(431, "431 Request Header Fields Too Large");
}
std::string unsupported_encoding() {
    return canned_reply(501, "Unsupported transfer encoding");
}

// Declared in http_wire.hpp as well, so a change of signature must be made in both headers.
std::string over_budget_reply() {
    return canned_reply(503, "503 Service Unavailable");
}

}  // namespace platform

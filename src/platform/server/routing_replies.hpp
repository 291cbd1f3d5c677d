// The replies the multiplexer and the router make themselves, in one place so that both give
// the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/response.hpp"

namespace platform {

// 301 to the clean form of the request's path, its query kept. GET and HEAD get an HTML
// content type, GET also a short body with a link.
void redirect_to_clean_path(Response& w, const Request& r);

// 404, text/plain, "404 page not found\n".
void not_found(Response& w);

// 405 with nothing else: no body, no Content-Type, no Allow.
void method_not_allowed(Response& w);

// Escapes text for HTML: & < > " '.
std::string html_escape(std::string_view text);

}  // namespace platform

// URLs taken apart by libcurl's parser: their origin, and their text as errors show it.
#pragma once

#include <optional>
#include <string>

#include "platform/base/ascii.hpp"

namespace platform {

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // the scheme's default when the URL has none

    bool same_origin(const UrlParts& o) const {
        return iequals(scheme, o.scheme) && iequals(host, o.host) && port == o.port;
    }
};

std::optional<UrlParts> url_parts(const std::string& url);

// The URL as errors show it: a password in it is masked.
std::string url_for_error(const std::string& url);

}  // namespace platform

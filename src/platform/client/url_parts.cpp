// URLs taken apart by libcurl's parser: their origin, and their text as errors show it.
#include "platform/client/url_parts.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "platform/client/curl_handles.hpp"

namespace platform {

namespace {

// A URL that libcurl cannot parse, with the password of its user part masked as far as it has one.
std::string masked_unparsed_url(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    const auto start = scheme_end + 3;
    // Without a path, query or fragment the search gives npos, and the authority then runs to the
    // end of the text.
    const auto authority_end = std::min(url.find_first_of("/?#", start), url.size());
    const auto at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string::npos || at < start) return url;
    const auto colon = url.find(':', start);
    // A colon after the '@' belongs to the host's port, as in "u@h:80", so there is no password to
    // mask.
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

}  // namespace

std::optional<UrlParts> url_parts(const std::string& url) {
    Url u(curl_url());
    // With no flags set, libcurl refuses a URL that has no scheme instead of guessing one.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        CurlString owned(part);
        parts.scheme = owned.get();
    }
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        CurlString owned(part);
        parts.host = owned.get();
    }
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        CurlString owned(part);
        parts.port = owned.get();
    }
    return parts;
}

std::string url_for_error(const std::string& url) {
    Url u(curl_url());
    if (!u) return url;
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return masked_unparsed_url(url);
    char* part = nullptr;
    // Without a password the caller's own text is returned, not libcurl's rebuilt form of it.
    if (curl_url_get(u.get(), CURLUPART_PASSWORD, &part, 0) != CURLUE_OK) return url;
    CurlString password(part);
    if (curl_url_set(u.get(), CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK) return url;
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &part, 0) != CURLUE_OK) return url;
    CurlString masked(part);
    return masked.get();
}

}  // namespace platform

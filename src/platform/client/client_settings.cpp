// The client's settings from the environment: proxies and trusted certificates.
#include "platform/client/client_settings.hpp"

#include <curl/curl.h>

#include <cstdlib>

namespace platform {

namespace {

// The first non-empty one of an upper-case variable and its lower-case form.
std::string env_any(const char* upper, const char* lower) {
    for (const char* name : {upper, lower})
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
    return {};
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// NO_PROXY in libcurl's form. Loopback never goes through a proxy; "*" anywhere means no proxy
// at all, which libcurl understands only as the whole list.
std::string no_proxy_list(const std::string& configured) {
    std::string list;
    std::size_t start = 0;
    while (start <= configured.size()) {
        auto end = configured.find(',', start);
        if (end == std::string::npos) end = configured.size();
        std::string item = configured.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
        if (item == "*") return "*";
        if (!item.empty()) list += item + ",";
        start = end + 1;
    }
    return list + "localhost,127.0.0.0/8,::1";
}

}  // namespace

ClientSettings read_client_settings() {
    ClientSettings s;
    s.http_proxy = env_any("HTTP_PROXY", "http_proxy");
    s.https_proxy = env_any("HTTPS_PROXY", "https_proxy");
    s.no_proxy = no_proxy_list(env_any("NO_PROXY", "no_proxy"));
    s.ca_file = env("SSL_CERT_FILE");
    s.ca_dir = env("SSL_CERT_DIR");
    if (s.ca_dir.empty()) {
        const char* built_in = curl_version_info(CURLVERSION_NOW)->capath;
        s.ca_dir = built_in != nullptr ? built_in : "";
    }
    s.user_agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    return s;
}

}  // namespace platform

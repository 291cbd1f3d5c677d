// The client's settings from the environment: proxies and trusted certificates.
#pragma once

#include <string>

namespace platform {

// Settings read from the environment at the first exchange.
struct Settings {
    Settings();
    std::string http_proxy, https_proxy, no_proxy;
    std::string ca_file;  // empty: libcurl's own bundle
    std::string ca_dir;   // SSL_CERT_DIR, else libcurl's own directory
    std::string user_agent;
};

// The settings, read on the first call.
const Settings& settings();

}  // namespace platform

// The client's settings from the environment: proxies and trusted certificates.
#pragma once

#include <string>

namespace platform {

// What the client takes from the environment, read once by whoever makes the client.
struct ClientSettings {
    std::string http_proxy, https_proxy, no_proxy;
    std::string ca_file;  // empty: libcurl's own bundle
    std::string ca_dir;   // SSL_CERT_DIR, else libcurl's own directory
    std::string user_agent;
};

// Reads them from HTTPS_PROXY, HTTP_PROXY, NO_PROXY (or their lower-case forms), SSL_CERT_FILE and
// SSL_CERT_DIR.
ClientSettings read_client_settings();

}  // namespace platform

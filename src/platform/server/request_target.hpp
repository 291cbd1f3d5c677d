// The request-target and Host header checks of a request head.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Parses a request-target into its decoded path and raw query; false when it is not a valid
// target for `method`.
bool parse_request_target(std::string_view method, std::string_view target, std::string& path,
                          std::string& raw_query);

// True when `host` is an acceptable Host header value.
bool valid_host_header(std::string_view host);

}  // namespace platform

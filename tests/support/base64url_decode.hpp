// Reading base64url back, for tests that check what the token signer wrote.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"

namespace platform::jwt {

// Reads base64url with or without padding. Bits left over after the last whole byte are
// ignored. Any other byte, or a length no encoding gives, is an error.
std::pair<std::string, Error> base64url_decode(std::string_view text);

}  // namespace platform::jwt

// Signing JSON Web Tokens in the compact form with HMAC-SHA256 ("HS256"), and the unpadded
// base64url encoding (RFC 4648 section 5) their segments use.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"

namespace platform::jwt {

// Appends the base64url form of `data`, without "=" padding.
void append_base64url(std::string& out, std::string_view data);

// Reads base64url with or without padding. Bits left over after the last whole byte are
// ignored. Any other byte, or a length no encoding gives, is an error.
std::pair<std::string, Error> base64url_decode(std::string_view text);

// The 32-byte HMAC-SHA256 of `data` under `key`; any key length, the empty key included.
std::pair<std::string, Error> hmac_sha256(std::string_view key, std::string_view data);

// The token base64url(header) "." base64url(claims) "." base64url(HMAC-SHA256 over the first
// two segments joined by "."). Fails only when OpenSSL cannot compute the MAC.
std::pair<std::string, Error> sign_hs256(std::string_view header_json, std::string_view claims_json,
                                         std::string_view key);
// The same token appended to `out`; on failure `out` is left as it was.
Error append_hs256(std::string& out, std::string_view header_json, std::string_view claims_json,
                   std::string_view key);

// Makes the calling thread's signing context, for a thread that signs to call before it serves:
// made on a first signature while memory is short, glibc would end the process.
void make_signer_thread_state();

}  // namespace platform::jwt

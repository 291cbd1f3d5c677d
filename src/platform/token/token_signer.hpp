// Signing JSON Web Tokens in the compact form with HMAC-SHA256 ("HS256"), and the unpadded
// base64url encoding (RFC 4648 section 5) their segments use.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"

namespace platform::jwt {

// Appends the base64url form of `data`, without "=" padding.
void append_base64url(std::string& out, std::string_view data);

// HMAC-SHA256 (RFC 2104) under one key, any length, the empty key included. The SHA-256 states
// after the key's inner and outer padded blocks are kept, and each MAC starts from copies of them:
// it hashes only the data and the inner digest, and takes nothing from the heap.
class HmacSha256 {
public:
    using Mac = std::array<unsigned char, 32>;

    explicit HmacSha256(std::string_view key);
    // The states stand for the key: they are wiped, and not copied.
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    // The MAC of `data`; an error only when OpenSSL's SHA-256 reports one.
    std::pair<Mac, Error> mac(std::string_view data) const;

private:
    // OpenSSL's SHA256_CTX, held as bytes so that this header needs no OpenSSL declarations
    // (token_signer.cpp checks the size and alignment).
    struct State {
        alignas(8) unsigned char bytes[112];
    };
    State inner_{};
    State outer_{};
    bool keyed_ = false;
};

// The token base64url(header) "." base64url(claims) "." base64url(HMAC-SHA256 over the first two
// segments joined by "."), appended to `out`. Fails only when OpenSSL cannot compute the MAC; on
// failure `out` is left as it was.
Error append_hs256(std::string& out, std::string_view header_json, std::string_view claims_json,
                   std::string_view key);

// Makes the calling thread's signing state, for a thread that signs to call before it serves:
// made on a first signature while memory is short, glibc would end the process.
void make_signer_thread_state();

}  // namespace platform::jwt

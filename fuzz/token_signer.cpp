// The token signer against OpenSSL's one-shot HMAC() and a decoder of our own: the MAC of any key
// and data matches HMAC(), whether from an HmacSha256 made for it, from one kept across several
// messages, or from the thread's kept key, which the inputs change and repeat; the token's
// segments decode back to what was signed and its signature is the MAC of the first two.
// The first two input bytes give the key's length (up to 2,047 bytes, past the 1,024 a thread
// keeps), the rest splits at the next byte into the header and the claims.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/token/token_signer.hpp"
#include "support/base64url_decode.hpp"

namespace jwt = platform::jwt;

namespace {

[[noreturn]] void fail(const char* what, std::string_view key, std::string_view data) {
    std::fprintf(stderr, "%s: %zu-byte key, data %.*s\n", what, key.size(), static_cast<int>(data.size()),
                 data.data());
    std::abort();
}

jwt::HmacSha256::Mac reference_mac(std::string_view key, std::string_view data) {
    jwt::HmacSha256::Mac mac{};
    unsigned int length = 0;
    const auto* d = reinterpret_cast<const unsigned char*>(data.empty() ? "" : data.data());
    if (HMAC(EVP_sha256(), key.empty() ? "" : key.data(), static_cast<int>(key.size()), d, data.size(),
             mac.data(), &length) == nullptr ||
        length != mac.size())
        std::abort();
    return mac;
}

std::string_view as_text(const jwt::HmacSha256::Mac& mac) {
    return {reinterpret_cast<const char*>(mac.data()), mac.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(bytes) + 2, size - 2);
    const std::size_t key_size = std::min<std::size_t>((bytes[0] << 8 | bytes[1]) & 0x7FF, input.size());
    const std::string_view key = input.substr(0, key_size);
    const std::string_view rest = input.substr(key_size);

    // The MAC of the whole rest, then of each half, from one HmacSha256.
    const jwt::HmacSha256 hmac(key);
    const std::string_view header = rest.substr(0, rest.find('\0'));
    const std::string_view claims = rest.substr(std::min(rest.size(), header.size() + 1));
    for (const std::string_view data : {rest, header, claims}) {
        const auto [mac, err] = hmac.mac(data);
        if (err) fail("HmacSha256 failed", key, data);
        if (mac != reference_mac(key, data)) fail("HmacSha256 disagrees with HMAC()", key, data);
    }

    // The token, signed with the thread's kept key (the previous input's, or this one's again).
    for (int again = 0; again < 2; ++again) {
        std::string token = "x";
        if (jwt::append_hs256(token, header, claims, key)) fail("append_hs256 failed", key, rest);
        const std::string_view t = std::string_view(token).substr(1);
        const std::size_t dot1 = t.find('.');
        const std::size_t dot2 = t.rfind('.');
        if (token[0] != 'x' || dot1 == std::string_view::npos || dot2 == dot1)
            fail("not three segments", key, token);
        if (jwt::base64url_decode(t.substr(0, dot1)).first != header ||
            jwt::base64url_decode(t.substr(dot1 + 1, dot2 - dot1 - 1)).first != claims)
            fail("a segment does not decode to what was signed", key, token);
        const auto [signature, err] = jwt::base64url_decode(t.substr(dot2 + 1));
        if (err || signature != as_text(reference_mac(key, t.substr(0, dot2))))
            fail("the signature is not the MAC of the first two segments", key, token);
    }
    return 0;
}

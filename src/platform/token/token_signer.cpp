#include "platform/token/token_signer.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <memory>

namespace platform::jwt {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte in the alphabet, -1 for bytes outside it.
constexpr std::array<signed char, 256> values = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return t;
}();

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// A context with HMAC and SHA-256 chosen but no key, made once and only ever copied: fetching
// the algorithms by name on every call takes locks that threads contend for. Even keyed on every
// call, a context per thread made from it takes 14 % fewer instructions per POST /test than
// one-shot HMAC() calls.
struct HmacTemplate {
    std::unique_ptr<EVP_MAC, MacFree> mac;
    MacCtx ctx;

    HmacTemplate() : mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr)) {
        if (!mac) return;
        MacCtx c(EVP_MAC_CTX_new(mac.get()));
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        if (c && EVP_MAC_CTX_set_params(c.get(), params) == 1) ctx = std::move(c);
    }
};

const EVP_MAC_CTX* hmac_template() {
    static const HmacTemplate t;
    return t.ctx.get();
}

Error unavailable() {
    // Leave nothing on this thread's OpenSSL error queue for the next user (the TLS client).
    ERR_clear_error();
    return Error("the requested hash function is unavailable");
}

// The two characters of each 12-bit value: three bytes become four characters in two lookups.
constexpr auto char_pairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (int v = 0; v < 4096; ++v) t[v] = {alphabet[v >> 6], alphabet[v & 63]};
    return t;
}();

}  // namespace

void append_base64url(std::string& out, std::string_view data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    const std::size_t start = out.size();
    out.resize(start + (n * 4 + 2) / 3);
    char* o = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
        std::memcpy(o, char_pairs[v >> 12].data(), 2);
        std::memcpy(o + 2, char_pairs[v & 0xFFF].data(), 2);
        o += 4;
    }
    if (n - i == 1) {
        const unsigned v = p[i] << 16;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[v >> 12 & 63];
    } else if (n - i == 2) {
        const unsigned v = p[i] << 16 | p[i + 1] << 8;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[v >> 12 & 63];
        *o++ = alphabet[v >> 6 & 63];
    }
}

std::pair<std::string, Error> base64url_decode(std::string_view text) {
    std::size_t end = text.size();
    if (end % 4 == 0) {
        // Padding is only allowed to complete the last group of four.
        for (int k = 0; k < 2 && end > 0 && text[end - 1] == '='; ++k) --end;
    }
    if (end % 4 == 1) {
        return {std::string(), Error("illegal base64 data at input byte " + std::to_string(end))};
    }
    std::string out;
    out.reserve(end / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const int v = values[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            return {std::string(), Error("illegal base64 data at input byte " + std::to_string(i))};
        }
        acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    return {std::move(out), Error()};
}

namespace {

using Mac = std::array<unsigned char, 32>;

// Each thread keys a context of its own: copying the template each time costs allocations and
// bumps reference counts that every thread shares. Keying hashes the padded key twice, so a context
// already keyed with the same key (a developer signs with one secret, mostly) is only restarted:
// keying on every call took 14 % more instructions per POST /test. The key is compared in constant
// time, and wiped when it is replaced.
struct KeyedContext {
    MacCtx ctx;
    std::string key;
    bool keyed = false;
    ~KeyedContext() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Keys past this size are not kept (nor the context keyed with them): a kept key stays with its
// thread, outside the memory budget, and a 32 MiB form could make one of that size.
constexpr std::size_t max_kept_key = 1024;

KeyedContext& thread_context() {
    thread_local KeyedContext keyed = [] {
        const EVP_MAC_CTX* t = hmac_template();
        return KeyedContext{MacCtx(t ? EVP_MAC_CTX_dup(t) : nullptr), std::string(), false};
    }();
    return keyed;
}

// HMAC-SHA256 of `data` under `key` into `mac`; false when OpenSSL cannot compute it.
bool compute_hmac_sha256(std::string_view key, std::string_view data, Mac& mac) {
    KeyedContext& keyed = thread_context();
    EVP_MAC_CTX* ctx = keyed.ctx.get();
    const bool same_key = keyed.keyed && keyed.key.size() == key.size() &&
                          CRYPTO_memcmp(keyed.key.data(), key.data(), key.size()) == 0;
    // A null key means "keep the previous key": the empty key needs a real pointer.
    const auto* k =
        same_key ? nullptr : reinterpret_cast<const unsigned char*>(key.empty() ? "" : key.data());
    const auto* d = reinterpret_cast<const unsigned char*>(data.empty() ? "" : data.data());
    if (!same_key) {
        OPENSSL_cleanse(keyed.key.data(), keyed.key.size());
        keyed.keyed = false;
        if (key.size() <= max_kept_key) {
            keyed.key.assign(key);
        } else {
            std::string().swap(keyed.key);
        }
    }
    std::size_t length = 0;
    if (!ctx || EVP_MAC_init(ctx, k, same_key ? 0 : key.size(), nullptr) != 1 ||
        EVP_MAC_update(ctx, d, data.size()) != 1 ||
        EVP_MAC_final(ctx, mac.data(), &length, mac.size()) != 1 || length != mac.size()) {
        return false;
    }
    keyed.keyed = key.size() <= max_kept_key;
    return true;
}

}  // namespace

void make_signer_thread_state() {
    (void)thread_context();
}

std::pair<std::string, Error> hmac_sha256(std::string_view key, std::string_view data) {
    Mac mac;
    if (!compute_hmac_sha256(key, data, mac)) return {std::string(), unavailable()};
    return {std::string(reinterpret_cast<const char*>(mac.data()), mac.size()), Error()};
}

Error append_hs256(std::string& out, std::string_view header_json, std::string_view claims_json,
                   std::string_view key) {
    const std::size_t start = out.size();
    out.reserve(start + (header_json.size() + claims_json.size()) * 4 / 3 + 48);
    append_base64url(out, header_json);
    out += '.';
    append_base64url(out, claims_json);
    Mac mac;
    if (!compute_hmac_sha256(key, std::string_view(out).substr(start), mac)) {
        out.resize(start);
        return unavailable();
    }
    out += '.';
    append_base64url(out, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    return Error();
}

std::pair<std::string, Error> sign_hs256(std::string_view header_json, std::string_view claims_json,
                                         std::string_view key) {
    std::string token;
    Error e = append_hs256(token, header_json, claims_json, key);
    return {std::move(token), std::move(e)};
}

}  // namespace platform::jwt

#include "platform/token/token_signer.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::jwt {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Error unavailable() {
    return Error("the requested hash function is unavailable");
}

// The two characters of each 12-bit value, the first in the low byte: three bytes become four
// characters in two lookups.
constexpr auto char_pairs = [] {
    static_assert(std::endian::native == std::endian::little);
    std::array<std::uint16_t, 4096> t{};
    for (int v = 0; v < 4096; ++v) {
        t[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[v >> 6]) |
                                          static_cast<unsigned char>(alphabet[v & 63]) << 8);
    }
    return t;
}();

#if defined(__x86_64__)
// Twelve bytes at a time with SSSE3's byte shuffle, on the processors that have it (all x86-64
// ones of the last fifteen years): each 32-bit lane takes three bytes, which multiplies split into
// four 6-bit values, and a shuffle of a 16-entry table gives each value the offset to its
// character: 1.3 % fewer instructions per POST /test than with the 64-bit loop below alone
// (32,674 -> 32,256; bench/devices/base64-ssse3.patch takes it back). Returns the bytes encoded,
// a multiple of 12; each step reads 16.
__attribute__((target("ssse3"))) std::size_t encode_ssse3(const unsigned char* p, std::size_t n, char* o) {
    // [b1 b0 b2 b1] in each lane: two 16-bit halves holding the first 12 and the last 12 bits.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // What each class of values adds to reach its character: 26..51, 52..61, 62, 63, 0..25.
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 12) {
        __m128i in;
        std::memcpy(&in, p + i, sizeof in);
        in = _mm_shuffle_epi8(in, spread);
        // The first and third values to the bottom of their halves, the second and fourth to
        // the second byte of theirs.
        const __m128i a_c =
            _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        const __m128i b_d =
            _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(a_c, b_d);
        // 0 for 26..51, 1..12 for 52..63, 13 for 0..25: the index of the value's offset.
        __m128i classes = _mm_subs_epu8(values, _mm_set1_epi8(51));
        const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
        classes = _mm_or_si128(classes, _mm_and_si128(upper, _mm_set1_epi8(13)));
        const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, classes), values);
        std::memcpy(o, &chars, sizeof chars);
        o += 16;
    }
    return i;
}

bool has_ssse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

constexpr std::size_t base64url_size(std::size_t n) {
    return (n * 4 + 2) / 3;
}

// Writes the base64url form of `data` at `o`, base64url_size(data.size()) characters, and returns
// the end of what it wrote.
char* encode_base64url(std::string_view data, char* o) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
#if defined(__x86_64__)
    if (n >= 16 && has_ssse3()) {
        i = encode_ssse3(p, n, o);
        o += i / 3 * 4;
    }
#endif
    // Six bytes at a time, read as the top of a big-endian 64-bit load and written as one 64-bit
    // store: a third of the instructions of three bytes at a time.
    for (; i + 8 <= n; i += 6) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        v = __builtin_bswap64(v);
        const std::uint64_t chars = std::uint64_t{char_pairs[v >> 52]} |
                                    std::uint64_t{char_pairs[v >> 40 & 0xFFF]} << 16 |
                                    std::uint64_t{char_pairs[v >> 28 & 0xFFF]} << 32 |
                                    std::uint64_t{char_pairs[v >> 16 & 0xFFF]} << 48;
        std::memcpy(o, &chars, 8);
        o += 8;
    }
    for (; i + 3 <= n; i += 3) {
        const unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
        std::memcpy(o, &char_pairs[v >> 12], 2);
        std::memcpy(o + 2, &char_pairs[v & 0xFFF], 2);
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
    return o;
}

}  // namespace

void append_base64url(std::string& out, std::string_view data) {
    const std::size_t start = out.size();
    out.resize(start + base64url_size(data.size()));
    encode_base64url(data, out.data() + start);
}

namespace {

// SHA-256 through OpenSSL's low-level functions, deprecated since 3.0 but kept in it: their
// SHA256_CTX is a plain value, so a state can be copied by assignment. Through the EVP interface
// of OpenSSL 3.0 every digest takes a heap allocation: EVP_DigestInit_ex makes its context's
// provider state anew even for the same digest, and EVP_MD_CTX_copy_ex and the HMAC MAC's restart
// duplicate it. The warnings are silenced here only, around these calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

bool sha256_init(SHA256_CTX& c) {
    return SHA256_Init(&c) == 1;
}
bool sha256_update(SHA256_CTX& c, const void* data, std::size_t n) {
    return SHA256_Update(&c, data, n) == 1;
}
bool sha256_final(SHA256_CTX& c, unsigned char* digest) {
    return SHA256_Final(digest, &c) == 1;
}

#pragma GCC diagnostic pop

constexpr std::size_t block_size = SHA256_CBLOCK;

}  // namespace

HmacSha256::HmacSha256(std::string_view key) {
    // The states are copied in and out with memcpy: a SHA256_CTX holds only integers.
    static_assert(sizeof(SHA256_CTX) == sizeof(State::bytes) && alignof(SHA256_CTX) <= alignof(State));
    // A key longer than a block is hashed first; the block is the key padded with zeros.
    std::array<unsigned char, block_size> pad{};
    bool ok = true;
    if (key.size() > block_size) {
        SHA256_CTX c;
        ok = sha256_init(c) && sha256_update(c, key.data(), key.size()) && sha256_final(c, pad.data());
        OPENSSL_cleanse(&c, sizeof c);
    } else if (!key.empty()) {
        std::memcpy(pad.data(), key.data(), key.size());
    }
    SHA256_CTX inner;
    SHA256_CTX outer;
    for (auto& b : pad) b ^= 0x36;
    ok = ok && sha256_init(inner) && sha256_update(inner, pad.data(), pad.size());
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    ok = ok && sha256_init(outer) && sha256_update(outer, pad.data(), pad.size());
    std::memcpy(inner_.bytes, &inner, sizeof inner);
    std::memcpy(outer_.bytes, &outer, sizeof outer);
    keyed_ = ok;
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
}

HmacSha256::~HmacSha256() {
    OPENSSL_cleanse(inner_.bytes, sizeof inner_.bytes);
    OPENSSL_cleanse(outer_.bytes, sizeof outer_.bytes);
}

std::pair<HmacSha256::Mac, Error> HmacSha256::mac(std::string_view data) const {
    Mac mac;
    SHA256_CTX c;
    std::memcpy(&c, inner_.bytes, sizeof c);
    bool ok = keyed_ && sha256_update(c, data.data(), data.size()) && sha256_final(c, mac.data());
    std::memcpy(&c, outer_.bytes, sizeof c);
    ok = ok && sha256_update(c, mac.data(), mac.size()) && sha256_final(c, mac.data());
    OPENSSL_cleanse(&c, sizeof c);
    if (!ok) return {Mac{}, unavailable()};
    return {mac, Error()};
}

namespace {

// Each thread keeps the states of the last key it signed with while the key repeats (a developer
// signs with one secret, mostly): keying hashes two padded blocks, and keying on every call took
// 11.7 % more instructions per POST /test (callgrind, where SHA-256 runs without the SHA
// instructions, so less on the CPU itself). The key is compared in constant time, and wiped when
// replaced.
struct KeptKey {
    std::string key;
    std::optional<HmacSha256> hmac;
    ~KeptKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Keys past this size are not kept: a kept key stays with its thread, outside the memory budget,
// and a 32 MiB form could make one of that size.
constexpr std::size_t max_kept_key = 1024;

KeptKey& kept_key() {
    thread_local KeptKey kept;
    return kept;
}

std::pair<HmacSha256::Mac, Error> thread_mac(std::string_view key, std::string_view data) {
    if (key.size() > max_kept_key) return HmacSha256(key).mac(data);
    KeptKey& kept = kept_key();
    if (!kept.hmac || kept.key.size() != key.size() ||
        CRYPTO_memcmp(kept.key.data(), key.data(), key.size()) != 0) {
        kept.hmac.reset();
        OPENSSL_cleanse(kept.key.data(), kept.key.size());
        kept.key.assign(key);
        kept.hmac.emplace(key);
    }
    return kept.hmac->mac(data);
}

}  // namespace

void make_signer_thread_state() {
    (void)kept_key();
}

Error append_hs256(std::string& out, std::string_view header_json, std::string_view claims_json,
                   std::string_view key) {
    // The token's room is made at once and its segments written into it.
    const std::size_t start = out.size();
    const std::size_t signed_size =
        base64url_size(header_json.size()) + 1 + base64url_size(claims_json.size());
    out.resize(start + signed_size + 1 + base64url_size(std::tuple_size_v<HmacSha256::Mac>));
    char* o = encode_base64url(header_json, out.data() + start);
    *o++ = '.';
    o = encode_base64url(claims_json, o);
    auto [mac, err] = thread_mac(key, std::string_view(out.data() + start, signed_size));
    if (err) {
        out.resize(start);
        return std::move(err);
    }
    *o++ = '.';
    encode_base64url(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()), o);
    return Error();
}

}  // namespace platform::jwt

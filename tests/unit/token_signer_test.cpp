#include "platform/token/token_signer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/formats/json_form.hpp"
#include "support/base64url_decode.hpp"
#include "support/whole_texts.hpp"

namespace jwt = platform::jwt;

namespace {

// Turns raw MAC bytes into lowercase hex so they compare with printable expected values; byte 0xb0
// becomes "b0". The cast to unsigned char matters where char is signed: 0xb0 would otherwise be
// negative and its shift would index before the start of digits.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

std::string hex(const jwt::HmacSha256::Mac& mac) {
    return hex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}
}  // namespace

TEST(Base64Url, EncodesRfc4648VectorsWithoutPadding) {
    // The "-" and "_" cases cover values 62 and 63: fb ff bf splits into 62, 63, 62, 63, giving
    // "-_-_". The three zero bytes need an explicit length, since a view built from the bare
    // literal would stop at the first NUL and be empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "-_-_"},
        {"\xfa", "-g"},
        {"\xfb\xef", "--8"},
        {std::string_view("\0\0\0", 3), "AAAA"},
        {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
    };
    for (const auto& [data, encoded] : cases) {
        EXPECT_EQ(jwt::base64url_encode(data), encoded);
        const auto [decoded, err] = jwt::base64url_decode(encoded);
        EXPECT_FALSE(err) << encoded;
        EXPECT_EQ(decoded, data);
    }
}

TEST(Base64Url, EveryByteValueAtEveryOffsetRoundTrips) {
    std::string all;
    // The counter is an int because an 8-bit one could never reach 256 and end the loop.
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    // Base64 works on groups of three bytes, so prefixes of 0, 1 and 2 bytes put each value in
    // each position of a group. The total lengths 256, 257 and 258 also leave remainders 1, 2 and
    // 0, which covers each kind of final group.
    for (std::size_t shift = 0; shift < 3; ++shift) {
        const std::string data = std::string(shift, 'x') + all;
        const std::string encoded = jwt::base64url_encode(data);
        // Unpadded length is 4n/3 rounded up: 256 bytes give (1024 + 2) / 3 = 342 characters, that
        // is 85 full groups of four plus two for the last byte.
        EXPECT_EQ(encoded.size(), (data.size() * 4 + 2) / 3);
        EXPECT_EQ(
            encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
        const auto [decoded, err] = jwt::base64url_decode(encoded);
        EXPECT_FALSE(err);
        EXPECT_EQ(decoded, data) << "shift " << shift;
    }
}

TEST(Base64Url, EveryLengthAgreesWithBitByBitEncoding) {
    // Lengths on either side of each step the encoder takes (six bytes, three, the last one or
    // two), checked against the encoding written out six bits at a time.
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string data;
    for (int length = 0; length <= 40; ++length) {
        std::string expected;
        for (std::size_t bit = 0; bit < data.size() * 8; bit += 6) {
            unsigned v = 0;
            for (std::size_t b = bit; b < bit + 6; ++b) {
                const bool set =
                    b < data.size() * 8 && (static_cast<unsigned char>(data[b / 8]) >> (7 - b % 8) & 1) != 0;
                v = v << 1 | (set ? 1 : 0);
            }
            expected += alphabet[v];
        }
        std::string out = "kept";
        jwt::append_base64url(out, data);
        EXPECT_EQ(out, "kept" + expected) << length << " bytes";
        data += static_cast<char>(0x9d * (length + 1));
    }
}

TEST(Base64Url, DecodeAcceptsPadding) {
    // In "Zh", Z is 25 and h is 33 (100001). The byte takes all of Z and the top two bits of h,
    // giving 102, "f"; the low four bits, 0001, are dropped. The canonical "Zg" has zeros there.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"-_-_", "\xfb\xff\xbf"},
        // Leftover bits that a strict reader would refuse.
        {"Zh", "f"},
    };
    for (const auto& [encoded, data] : cases) {
        const auto [decoded, err] = jwt::base64url_decode(encoded);
        EXPECT_FALSE(err) << encoded;
        EXPECT_EQ(decoded, data) << encoded;
    }
}

TEST(Base64Url, DecodeRejectsBadInput) {
    // These cover impossible lengths, too little or too much padding, padding with no data, the
    // standard alphabet's "+" and "/", whitespace, data after padding, and non-ASCII bytes.
    const std::string_view cases[] = {
        "Z", "Zm9vY", "Zg=", "Zg===", "Z===", "====", "Zm+v", "Zm/v", "Zm9v\n", "Zm 9", "Zg==Zg", "\xff\xff",
    };
    for (const auto text : cases) {
        const auto [decoded, err] = jwt::base64url_decode(text);
        EXPECT_TRUE(err) << text;
        // A failure must not hand back a partial result: "Zm9v\n" holds a valid "foo" before the
        // bad byte.
        EXPECT_EQ(decoded, "");
    }
    // The reported offset counts from zero, so the "+" in "Zm+v" is byte 2.
    EXPECT_EQ(jwt::base64url_decode("Zm+v").second.message(), "illegal base64 data at input byte 2");
}

TEST(HmacSha256, KnownVectors) {
    const std::string key_131(131, '\xaa');
    const std::string key_2000(2000, '\xaa');  // too long to be kept by a thread
    std::string key_64, key_65;
    for (int i = 0; i < 65; ++i) (i < 64 ? key_64 : key_65) += static_cast<char>(i);
    key_65 = key_64 + key_65;
    const struct {
        std::string key;
        std::string data;
        std::string_view mac;
    } cases[] = {
        // RFC 4231, test cases 1-4, 6 and 7.
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
         "\x16\x17\x18\x19",
         std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {key_131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {key_131,
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        // The rest from Python's hmac: keys on either side of the 64-byte block (only a longer
        // one is hashed first), data that fills the inner hash's last block to the byte.
        {key_2000, "Test Using Larger Than Block-Size Key - Hash Key First",
         "8204dfcc97e7415a485621f326ae18ba9a67f5649d2e095208dad96cfe1ff9d9"},
        {key_64.substr(0, 63), "abc", "d2bee6f325e7ec9e0e412319f6775134f43f4e16e168b7386de22a29c70a7b9d"},
        {key_64, "abc", "6ab541b4869dca71c4ca11d8bb1b02533b789a557583161429292c7404bc21f6"},
        {key_65, "abc", "dfbffee4671bad00ed5d1e1999d55ed3b0cc774ac357f9ebf649c1612414fcec"},
        {"Jefe", std::string(55, 'a'), "290d2fb7eb5dfb608a006bada9a090a9b6d03702b321a59375214b24e0f8e265"},
        {"Jefe", std::string(56, 'a'), "cca8b237675f240577a563326cdb3c4dcc8025863d4bde2f80b791ae487157dd"},
        {"Jefe", std::string(64, 'a'), "2213fe4597fb22997da920e89da4e545b17a89b729261d708d75833af149fe53"},
        // The empty key and the empty data; `openssl mac -digest SHA256 -macopt hexkey: HMAC`.
        {"", "abc", "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"Jefe", "", "923598ca6d64af2a5dba79dcd021a8a0fe5c5f557519adaaf0ad532d4506dd30"},
    };
    for (const auto& c : cases) {
        const jwt::HmacSha256 hmac(c.key);
        // Each MAC starts from the kept states and leaves them as they were.
        for (int again = 0; again < 2; ++again) {
            const auto [mac, err] = hmac.mac(c.data);
            ASSERT_FALSE(err) << err.message();
            EXPECT_EQ(hex(mac), c.mac)
                << c.key.size() << "-byte key, " << c.data.size() << "-byte data, again " << again;
        }
    }
    // A default string_view has a null data(), an empty literal does not.
    EXPECT_EQ(hex(jwt::HmacSha256(std::string_view()).mac(std::string_view()).first),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(TokenSigner, KeyChangesOnOneThread) {
    // One thread signs under a run of keys: again, another of the same length, one differing in
    // its last byte, the empty key, one too long to be kept and the longest that is kept, and back.
    // Expected tokens from Python's hmac and base64 modules.
    const std::string_view header = R"({"alg":"HS256","typ":"JWT"})";
    const std::string_view claims = R"({"sub":"x"})";
    const std::string_view signed_part = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ4In0.";
    const std::string long_key(1025, 'k');
    const std::string kept_key(1024, 'k');
    const std::pair<std::string_view, std::string_view> runs[] = {
        {"first secret", "aVC-hNsMsT-LirJ8WWLzVmon8lrulw8bfr8EL-Q_F_0"},
        {"first secret", "aVC-hNsMsT-LirJ8WWLzVmon8lrulw8bfr8EL-Q_F_0"},
        {"other secret", "uhk-eVtpTSko3yehLeAzuov9QkI2tjpVKIkCj8iKyas"},
        {"first secreT", "YLKd2XAae6Hqu-NuD7nnYUZ_bZe8iY-Ox610AVb1taU"},
        {"first secret", "aVC-hNsMsT-LirJ8WWLzVmon8lrulw8bfr8EL-Q_F_0"},
        {"", "lnKozbYel_W0K_YkTzYJGH_FMceEDonnOIjzwjVWQLg"},
        {long_key, "BA8zfZEKssMAlNDq9ZrhEI7U1BerqVytm3EeJG3ttbU"},
        {"first secret", "aVC-hNsMsT-LirJ8WWLzVmon8lrulw8bfr8EL-Q_F_0"},
        {kept_key, "TqXpkfxRETFwPAIBS1tfpegZFnq8F1yr8OFmnYUnFVc"},
        {long_key, "BA8zfZEKssMAlNDq9ZrhEI7U1BerqVytm3EeJG3ttbU"},
        {kept_key, "TqXpkfxRETFwPAIBS1tfpegZFnq8F1yr8OFmnYUnFVc"},
        {std::string_view(), "lnKozbYel_W0K_YkTzYJGH_FMceEDonnOIjzwjVWQLg"},
        {"first secret", "aVC-hNsMsT-LirJ8WWLzVmon8lrulw8bfr8EL-Q_F_0"},
    };
    int step = 0;
    for (const auto& [key, signature] : runs) {
        const auto [token, err] = jwt::sign_hs256(header, claims, key);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(token, std::string(signed_part) + std::string(signature))
            << "step " << step << ", " << key.size() << "-byte key";
        ++step;
    }
}

TEST(TokenSigner, SignsHs256) {
    // Expected tokens computed independently with Python's hmac and base64 modules.
    const std::string_view header = R"({"alg":"HS256","typ":"JWT"})";
    const struct {
        std::string_view claims;
        std::string_view key;
        std::string_view token;
    } cases[] = {
        {R"({"sub":"a\u003cb","idEntreprise":"acme","voqPartnerId":"p1","roles":)"
         R"(["VOQ_PORTAIL_CABINET","E_RELEVE_ADM_GEST","E_DOSSIER_GEST","E_ENQUETE_GEST"],)"
         R"("exp":1700018000})",
         "my secret",
         "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
         "eyJzdWIiOiJhXHUwMDNjYiIsImlkRW50cmVwcmlzZSI6ImFjbWUiLCJ2b3FQYXJ0bmVySWQiOiJwMSIsInJvbGVz"
         "IjpbIlZPUV9QT1JUQUlMX0NBQklORVQiLCJFX1JFTEVWRV9BRE1fR0VTVCIsIkVfRE9TU0lFUl9HRVNUIiwiRV9F"
         "TlFVRVRFX0dFU1QiXSwiZXhwIjoxNzAwMDE4MDAwfQ."
         "WV2LfKJTgzPl2hgdk9Ys-WvsR8SYTd3ZEjrfZGniT60"},
        {R"({"sub":""})", "",
         "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIifQ."
         "Wc240yZUI45AFONeDCuFo8-DgxJ9ZYOpY6yYOHJANZs"},
    };
    for (const auto& c : cases) {
        const auto [token, err] = jwt::sign_hs256(header, c.claims, c.key);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(token, c.token);
        // Appended after text already there, the token signs only its own segments; and as a
        // JSON string it needs no escape, which lets a reply sign it between its quotes.
        std::string body = "\"";
        // Only an error comes back here, as the token goes into body. The opening quote already
        // there must survive and must not enter the signed bytes, or the signature would differ
        // from the one in c.token.
        ASSERT_FALSE(jwt::append_hs256(body, header, c.claims, c.key));
        std::string quoted = "\"";
        quoted += c.token;
        EXPECT_EQ(body, quoted);
        // The closing quote is added only after the comparison with body, which has none; quoted
        // then becomes the full JSON string expected from write_string.
        quoted += '"';
        std::string json;
        platform::json::write_string(json, token);
        EXPECT_EQ(json, quoted);
    }
}

#include "platform/token/token_signer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/formats/json_form.hpp"
#include "support/whole_texts.hpp"

namespace jwt = platform::jwt;

namespace {

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

}  // namespace

TEST(Base64Url, EncodesRfc4648VectorsWithoutPadding) {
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
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    for (std::size_t shift = 0; shift < 3; ++shift) {
        const std::string data = std::string(shift, 'x') + all;
        const std::string encoded = jwt::base64url_encode(data);
        EXPECT_EQ(encoded.size(), (data.size() * 4 + 2) / 3);
        EXPECT_EQ(
            encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
        const auto [decoded, err] = jwt::base64url_decode(encoded);
        EXPECT_FALSE(err);
        EXPECT_EQ(decoded, data) << "shift " << shift;
    }
}

TEST(Base64Url, DecodeAcceptsPadding) {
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
    const std::string_view cases[] = {
        "Z", "Zm9vY", "Zg=", "Zg===", "Z===", "====", "Zm+v", "Zm/v", "Zm9v\n", "Zm 9", "Zg==Zg", "\xff\xff",
    };
    for (const auto text : cases) {
        const auto [decoded, err] = jwt::base64url_decode(text);
        EXPECT_TRUE(err) << text;
        EXPECT_EQ(decoded, "");
    }
    EXPECT_EQ(jwt::base64url_decode("Zm+v").second.message(), "illegal base64 data at input byte 2");
}

TEST(HmacSha256, Rfc4231Cases) {
    const std::string key_131(131, '\xaa');
    const std::string key_2000(2000, '\xaa');  // too long to be kept: keyed afresh each time
    const struct {
        std::string key;
        std::string data;
        std::string_view mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
         "\x16\x17\x18\x19",
         std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {key_2000, "Test Using Larger Than Block-Size Key - Hash Key First",
         "8204dfcc97e7415a485621f326ae18ba9a67f5649d2e095208dad96cfe1ff9d9"},  // Python's hmac
        {key_131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {key_131,
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // Twice through, each case twice in a row: a key used again, a key of the same length with
    // other bytes, a longer and a shorter one than the last.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            for (int again = 0; again < 2; ++again) {
                const auto [mac, err] = jwt::hmac_sha256(c.key, c.data);
                ASSERT_FALSE(err) << err.message();
                EXPECT_EQ(hex(mac), c.mac) << c.data << " round " << round << " again " << again;
            }
        }
    }
}

TEST(HmacSha256, EmptyKeyAndData) {
    // Expected values from `openssl mac -digest SHA256 -macopt hexkey: HMAC` and Python's hmac.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abc", "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
        {"", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& [data, expected] : cases) {
        // A default string_view has a null data(); an empty literal does not.
        for (const std::string_view key : {std::string_view(), std::string_view("")}) {
            const auto [mac, err] = jwt::hmac_sha256(key, data);
            ASSERT_FALSE(err);
            EXPECT_EQ(hex(mac), expected);
        }
    }
    // The empty key is not "keep the previous key": a keyed MAC before it leaves no trace.
    EXPECT_FALSE(jwt::hmac_sha256("Jefe", "abc").second);
    EXPECT_EQ(hex(jwt::hmac_sha256({}, "abc").first), cases[0].second);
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
        ASSERT_FALSE(jwt::append_hs256(body, header, c.claims, c.key));
        std::string quoted = "\"";
        quoted += c.token;
        EXPECT_EQ(body, quoted);
        quoted += '"';
        std::string json;
        platform::json::write_string(json, token);
        EXPECT_EQ(json, quoted);
    }
}

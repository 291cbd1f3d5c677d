/*
 * Turns base64url text back into bytes: padding is trimmed first, then each character adds six
 * bits to an accumulator that gives up a byte once eight are held. A fault returns an empty string
 * with the error.
 */
#include "support/base64url_decode.hpp"

#include <array>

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

}  // namespace

std::pair<std::string, Error> base64url_decode(std::string_view text) {
    std::size_t end = text.size();
    if (end % 4 == 0) {
        // Padding is only allowed to complete the last group of four.
        for (int k = 0; k < 2 && end > 0 && text[end - 1] == '='; ++k) --end;
    }
    // One character over carries only six bits, too few for a byte, so lengths 1, 5 and 9 fail.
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
        // The mask drops bits long since written out. "TWE" gives 0x4D after two characters, 0x61
        // after three, and leaves two bits over.
        acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    return {std::move(out), Error()};
}

}  // namespace platform::jwt

// A request head in the plain form read without Beast's parser: its accept sets are subsets of
// that parser's (boost/beast/http/detail/basic_parser.ipp), checked against it by a fuzz target.
#include "platform/server/request_head.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/base/ascii.hpp"

namespace platform {

namespace {

enum Byte : unsigned char {
    other = 0,
    token = 1,   // tchar: a method's or a field name's byte
    target = 2,  // a request-target's byte: visible ASCII (Beast also takes bytes from 0x80)
    value = 4,   // a field value's byte: visible ASCII, SP, HTAB and bytes from 0x80
};

constexpr std::array<unsigned char, 256> byte_kinds() {
    std::array<unsigned char, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        unsigned char k = 0;
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum || (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                    std::string_view::npos))
            k |= token;
        if (c > 0x20 && c < 0x7f) k |= target;
        if ((c >= 0x20 && c != 0x7f) || c == '\t') k |= value;
        kinds[static_cast<std::size_t>(c)] = k;
    }
    return kinds;
}

constexpr std::array<unsigned char, 256> kinds = byte_kinds();

bool is(char c, Byte kind) {
    return (kinds[static_cast<unsigned char>(c)] & kind) != 0;
}

const char* skip(const char* p, const char* end, Byte kind) {
    while (p != end && is(*p, kind)) ++p;
    return p;
}

// Eight bytes at a time, as far as they are all of a kind, for the long runs: a target, a value.
// (The tests for a byte below n, or above n, in a word are exact for n up to 128.)
constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highs = 0x8080808080808080;

std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

bool has_below(std::uint64_t w, unsigned n) {
    return ((w - ones * n) & ~w & highs) != 0;
}

bool has_above(std::uint64_t w, unsigned n) {
    return (((w + ones * (127 - n)) | w) & highs) != 0;
}

bool has_byte(std::uint64_t w, unsigned char c) {
    return has_below(w ^ (ones * c), 1);
}

const char* skip_target(const char* p, const char* end) {
    while (end - p >= 8) {
        const std::uint64_t w = word_at(p);
        if (has_below(w, 0x21) || has_above(w, 0x7e)) break;
        p += 8;
    }
    return skip(p, end, target);
}

// Bytes of a value, tabs apart (which the byte loop takes).
const char* skip_value(const char* p, const char* end) {
    while (end - p >= 8) {
        const std::uint64_t w = word_at(p);
        if (has_below(w, 0x20) || has_byte(w, 0x7f)) break;
        p += 8;
    }
    return skip(p, end, value);
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// What the fields that frame the request have said so far.
struct Framing {
    bool close = false;
    bool keep_alive = false;
};

// A Content-Length of digits alone, short enough that it cannot overflow.
std::optional<std::uint64_t> plain_length(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// Whether a field name is `lower` but for case. Setting each byte's 0x20 bit folds the case of a
// letter and leaves '-', the only other byte these names hold; the one other byte it turns into a
// letter or '-' (CR) is no token byte, so no name holds it.
bool name_is(std::string_view name, std::string_view lower) {
    const std::size_t n = lower.size();
    if (name.size() != n) return false;
    // Words that overlap where the size is no multiple of theirs; these names have 4 bytes or more.
    if (n < 8) {
        const auto at = [](const char* p) {
            std::uint32_t w;
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        constexpr std::uint32_t folds = 0x20202020;
        return (at(name.data()) | folds) == at(lower.data()) &&
               (at(name.data() + n - 4) | folds) == at(lower.data() + n - 4);
    }
    for (std::size_t i = 0; i + 8 < n; i += 8)
        if ((word_at(name.data() + i) | ones * 0x20) != word_at(lower.data() + i)) return false;
    return (word_at(name.data() + n - 8) | ones * 0x20) == word_at(lower.data() + n - 8);
}

void take_first(std::optional<std::string_view>& first, std::string_view text) {
    if (!first) first = text;
}

// Takes what a field says of the framing, or notes it for the reader; false for a field whose
// effect on the framing is left to Beast.
bool take_field(std::string_view name, std::string_view text, Framing& framing, PlainHead& head) {
    // Only the framing names have an effect on Beast's framing; its comparison of names ignores case.
    switch (name.size()) {
        case 4:
            if (name_is(name, "host")) {
                ++head.hosts;
                take_first(head.host, text);
            }
            return true;
        case 6:
            if (name_is(name, "expect")) take_first(head.expect, text);
            return true;
        case 7: return !name_is(name, "upgrade");
        case 10:
        case 16:
            if (!name_is(name, "connection") && !name_is(name, "proxy-connection")) return true;
            if (iequals(text, "close")) {
                framing.close = true;
                return true;
            }
            if (iequals(text, "keep-alive")) {
                framing.keep_alive = true;
                return true;
            }
            return false;
        case 12:
            if (name_is(name, "content-type")) take_first(head.content_type, text);
            return true;
        case 14:
            if (!name_is(name, "content-length")) return true;
            if (head.content_length) return false;
            head.content_length = plain_length(text);
            return head.content_length.has_value();
        case 17: return !name_is(name, "transfer-encoding");
        default: return true;
    }
}

std::optional<PlainHead> decline(Request& request) {
    request.method.clear();
    request.target.clear();
    request.version = 11;
    request.headers = RequestHeaders(request.headers.release());
    return std::nullopt;
}

}  // namespace

std::optional<PlainHead> read_plain_head(std::string_view head, Request& request) {
    const char* p = head.data();
    const char* const end = p + head.size();

    // The request line: method SP target SP "HTTP/1.x" CRLF.
    const char* first = p;
    p = skip(p, end, token);
    if (p == first || p == end || *p != ' ') return decline(request);
    request.method.assign(first, p);
    first = ++p;
    p = skip_target(p, end);
    if (p == first || end - p < 11 || *p != ' ') return decline(request);
    request.target.assign(first, p);
    ++p;
    if (std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' || p[9] != '\n')
        return decline(request);
    request.version = p[7] == '1' ? 11 : 10;
    p += 10;

    // The fields, each name ":" OWS value OWS CRLF, up to the blank line that ends the head.
    Framing framing;
    PlainHead result;
    for (;;) {
        if (end - p < 2) return decline(request);
        if (p[0] == '\r') {
            if (p[1] != '\n' || p + 2 != end) return decline(request);
            break;
        }
        first = p;
        p = skip(p, end, token);
        if (p == first || p == end || *p != ':') return decline(request);
        const std::string_view name(first, static_cast<std::size_t>(p - first));
        ++p;
        while (p != end && is_space(*p)) ++p;
        first = p;
        p = skip_value(p, end);
        // The line ends in CRLF, and no folded line follows it.
        if (end - p < 3 || p[0] != '\r' || p[1] != '\n' || is_space(p[2])) return decline(request);
        const char* last = p;
        while (last != first && is_space(last[-1])) --last;
        const std::string_view text = last == first
                                          ? std::string_view()
                                          : std::string_view(first, static_cast<std::size_t>(last - first));
        p += 2;
        if (!take_field(name, text, framing, result)) return decline(request);
        request.headers.add(name, text);
    }

    result.keep_alive = request.version >= 11 ? !framing.close : framing.keep_alive;
    return result;
}

}  // namespace platform

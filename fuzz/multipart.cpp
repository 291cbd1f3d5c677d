// The multipart/form-data reader, two ways:
// - raw: a boundary and a body from the input, read whole and in pieces of every size the input
//   picks; the fields must not depend on where the pieces were cut;
// - built: text and file fields from the input, written as a well-formed body and read back; the
//   text fields must come back exactly, the file contents not at all.
// The first input byte picks the way and the piece size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "platform/formats/form_body.hpp"
#include "platform/formats/media_type.hpp"
#include "platform/formats/multipart.hpp"
#include "support/forms.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

// The fields, and the fault when there is one.
std::pair<platform::FormValues, std::string> read_in_pieces(std::string_view boundary, std::string_view body,
                                                            std::size_t piece) {
    platform::MultipartReader reader(boundary);
    for (std::size_t i = 0; i < body.size(); i += piece) reader.feed(body.substr(i, piece));
    auto fields = reader.finish();
    if (reader.fault() && !fields.empty()) fail("fields beside a fault", body);
    return {std::move(fields), reader.fault() ? reader.fault()->what : ""};
}

void raw_body(std::string_view input, std::size_t piece) {
    // The boundary runs up to the first line feed; the body is the rest.
    const auto lf = input.find('\n');
    if (lf == std::string_view::npos) return;
    const std::string_view boundary = input.substr(0, lf);
    const std::string_view body = input.substr(lf + 1);
    const auto whole = read_in_pieces(boundary, body, body.size() + 1);
    if (read_in_pieces(boundary, body, piece) != whole) fail("pieces change the fields", input);
    if (read_in_pieces(boundary, body, 1) != whole) fail("bytes one by one change the fields", input);

    // The request's form reader takes the boundary from Content-Type.
    std::string type = "multipart/form-data; boundary=\"";
    for (const char c : boundary) {
        if (c == '"' || c == '\\') type += '\\';
        type += c;
    }
    type += '"';
    if (!platform::parse_media_type(type)) return;
    platform::FormBodyReader reader("POST", type);
    reader.feed(body);
    if (platform::copied(reader.finish()) != whole.first)
        fail("the body reader disagrees with the multipart reader", input);
}

// Takes a length-prefixed piece of the input: one byte of length, then that many bytes.
bool take(std::string_view& input, std::string_view& out) {
    if (input.empty()) return false;
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(input[0]), input.size() - 1);
    out = input.substr(1, n);
    input.remove_prefix(1 + n);
    return true;
}

bool quotable(std::string_view name) {
    if (name.empty()) return false;
    for (const unsigned char c : name)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

void built_body(std::string_view input, std::size_t piece) {
    const std::string boundary = "----fuzz-7MA4YWxkTrZu0gW";
    const std::string delimiter = "\r\n--" + boundary;
    std::string body = "preamble";
    platform::FormValues expected;
    std::string_view flags, name, value;
    while (take(input, flags) && take(input, name) && take(input, value)) {
        if (!quotable(name)) return;
        if (std::string_view("\r\n" + std::string(value) + "\r\n").find(delimiter.substr(2)) !=
            std::string_view::npos)
            return;
        const bool file = !flags.empty() && (flags[0] & 1);
        body += delimiter + "\r\nContent-Disposition: form-data; name=" + quoted(name);
        if (file) body += "; filename=\"f.bin\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n";
        body += value;
        if (!file) expected.emplace_back(name, value);
    }
    body += delimiter + "--\r\nepilogue";
    if (read_in_pieces(boundary, body, piece) != std::pair(expected, std::string()))
        fail("fields do not come back", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] / 2 % 64 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        built_body(input, piece);
    else
        raw_body(input, piece);
    return 0;
}

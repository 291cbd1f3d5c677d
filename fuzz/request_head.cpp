// Our parser of plain request heads against Beast's, on the same bytes. Whenever ours reads a head,
// Beast's must read it too, the same way: method, target, version, every field's name and value
// in order, whether the connection stays open, the body's length. And the request reader must do
// the same with either parser reading its heads: the same steps, bytes used, memory held,
// rejections and requests, forms included.
//
// The first input byte picks how many bytes each read delivers, as in the request target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/head_parsers.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& ours, const std::string& theirs) {
    std::fprintf(stderr, "%s\nours:  %s\nBeast: %s\n", what, ours.c_str(), theirs.c_str());
    std::abort();
}

constexpr std::size_t read_sizes[] = {1, 2, 3, 7, 16, 100, 1000, 4096, platform::read_chunk};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t read_size = read_sizes[data[0] % std::size(read_sizes)];
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The head as the reader finds it: up to the first blank line.
    if (const auto end = input.find("\r\n\r\n"); end != std::string_view::npos) {
        const std::string_view head = input.substr(0, end + 4);
        if (const auto ours = platform::plain_head(head)) {
            const auto theirs = platform::beast_head(head);
            if (!theirs) fail("a head ours reads and Beast's refuses", describe(*ours), "refused");
            if (*ours != *theirs) fail("a head read two ways", describe(*ours), describe(*theirs));
        }
    }

    const auto ours =
        platform::reader_course(input, read_size, platform::RequestReader::HeadParser::own_first);
    const auto theirs =
        platform::reader_course(input, read_size, platform::RequestReader::HeadParser::beast_only);
    for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
        const std::string a = i < ours.size() ? ours[i] : "(ended)";
        const std::string b = i < theirs.size() ? theirs[i] : "(ended)";
        if (a != b) {
            for (std::size_t j = 0; j < i; ++j) std::fprintf(stderr, "both:  %s\n", ours[j].c_str());
            fail("the reader reads the input two ways", a, b);
        }
    }
    return 0;
}

// A request head as Beast's parser reads it and as ours does, and a request reader's whole course
// through an input, for tests and fuzzing that compare the two parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/server/request_reader.hpp"

namespace platform {

struct ReadHead {
    std::string method;
    std::string target;
    unsigned version = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    bool keep_alive = false;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;

    bool operator==(const ReadHead&) const = default;
};

std::string describe(const ReadHead& head);

// The head as Beast's parser reads it from exactly these bytes; none when it refuses them, or
// when the head does not end with the last of them.
std::optional<ReadHead> beast_head(std::string_view head);
// The head as read_plain_head() reads it; none when it declines.
std::optional<ReadHead> plain_head(std::string_view head);

// What a reader does with `input` arriving `read_size` bytes at a time, a line for each step:
// the step, the bytes used, the memory held, the rejection or the request taken (every member the
// reader sets, its form included). It stops where a connection would be closed.
std::vector<std::string> reader_course(std::string_view input, std::size_t read_size,
                                       RequestReader::HeadParser heads);

}  // namespace platform

// Bytes made once and read by many, counted against the memory budget once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/held_memory.hpp"

namespace platform {

// What ends a body sent as one chunk of HTTP/1.1's chunked coding.
inline constexpr std::string_view chunked_body_end = "\r\n0\r\n\r\n";

// Bytes made once and sent by many replies (a page kept rendered): each reply holds a reference
// rather than a copy, and the bytes are counted against the budget once, by `held`, for as long
// as anything holds them.
struct SharedBytes {
    SharedBytes() = default;
    ~SharedBytes();
    SharedBytes(const SharedBytes&) = delete;
    SharedBytes& operator=(const SharedBytes&) = delete;

    // Copies the bytes, followed by chunked_body_end, into a sealed memory file of their own, for
    // connections to send from (file()); counted in `held`. Without a descriptor or room in the
    // budget there is none, and the bytes are sent as they are.
    void copy_to_file();
    // The file, or -1.
    int file() const { return file_; }

    std::string bytes;
    HeldMemory held;

private:
    int file_ = -1;
};

using SharedBody = std::shared_ptr<const SharedBytes>;

}  // namespace platform

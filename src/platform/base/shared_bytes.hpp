// Bytes made once and read by many, counted against the memory budget once.
#pragma once

#include <memory>
#include <string>

#include "platform/base/held_memory.hpp"

namespace platform {

// Bytes made once and sent by many replies (a page kept rendered): each reply holds a reference
// rather than a copy, and the bytes are counted against the budget once, by `held`, for as long
// as anything holds them.
struct SharedBytes {
    std::string bytes;
    HeldMemory held;
};

using SharedBody = std::shared_ptr<const SharedBytes>;

}  // namespace platform

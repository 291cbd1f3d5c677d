// One budget for the memory that requests hold at once, all connections together: request heads,
// form bodies and the read buffers that hold them. Without it a few hundred clients each sending a
// large head or body could get the process killed for memory.
#pragma once

#include <cstddef>

namespace platform {

// What all requests together may hold beyond their allowances.
inline constexpr std::size_t request_memory_budget = std::size_t(1) << 30;
// What one request may hold without drawing on the budget, so that small requests are always
// served, even while large ones have used the budget up.
inline constexpr std::size_t request_memory_allowance = 64 * 1024;

// The bytes one request holds, counted against the process-wide budget beyond its allowance.
// Everything it counted is given back when it is released or destroyed.
class HeldMemory {
public:
    HeldMemory() = default;
    ~HeldMemory() { release(); }
    HeldMemory(const HeldMemory&) = delete;
    HeldMemory& operator=(const HeldMemory&) = delete;

    // Counts n more bytes; false, and nothing counted, when they would take the requests past the
    // budget.
    bool add(std::size_t n) {
        if (held_ <= request_memory_allowance && n <= request_memory_allowance - held_) {
            held_ += n;
            return true;
        }
        return add_beyond_allowance(n);
    }
    // Counts n bytes fewer (never below zero).
    void remove(std::size_t n);
    // Gives back everything counted. Once a request that drew on the budget is released, the
    // memory the allocator keeps free is handed back to the system now and then.
    void release();

    std::size_t held() const { return held_; }

private:
    bool add_beyond_allowance(std::size_t n);

    std::size_t held_ = 0;
    std::size_t drawn_ = 0;  // the part of held_ beyond the allowance, taken from the budget
};

// Bytes drawn from the budget by all requests at this moment.
std::size_t request_memory_drawn();

}  // namespace platform

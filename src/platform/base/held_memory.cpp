#include "platform/base/held_memory.hpp"

#include <malloc.h>

#include <algorithm>

namespace platform {

namespace {

std::atomic<std::size_t> held_total{0};
std::atomic<void (*)()> make_room_hook{nullptr};

// Bytes held at once that make a flood worth handing memory back for.
FloodGauge held_bytes{std::size_t(64) << 20};

void pressure() {
    if (auto* hook = make_room_hook.load(std::memory_order_relaxed)) hook();
}

}  // namespace

bool HeldMemory::add(std::size_t n) {
    const std::size_t limit =
        held_ + n <= request_memory_allowance ? memory_budget : memory_budget - small_request_reserve;
    std::size_t total = held_total.load(std::memory_order_relaxed);
    do {
        if (n > limit - std::min(total, limit)) {
            pressure();
            return false;
        }
    } while (!held_total.compare_exchange_weak(total, total + n, std::memory_order_relaxed));
    held_ += n;
    const std::size_t after = total + n;
    held_bytes.rose_to(after);
    if (after > memory_budget - small_request_reserve) pressure();
    return true;
}

void HeldMemory::remove(std::size_t n) {
    n = std::min(n, held_);
    if (n == 0) return;
    held_ -= n;
    const std::size_t after = held_total.fetch_sub(n, std::memory_order_relaxed) - n;
    held_bytes.fell_to(after);
}

std::size_t memory_held() {
    return held_total.load(std::memory_order_relaxed);
}

void on_memory_pressure(void (*make_room)()) {
    make_room_hook.store(make_room, std::memory_order_relaxed);
}

// A flood is handed back in a few steps (five from 16 floods down), and one below a flood's size
// starts none: trims stay rare.
void FloodGauge::over(std::size_t level) {
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    if (peak < flood_size_ / 16 || !peak_.compare_exchange_strong(peak, level, std::memory_order_relaxed))
        return;
    ::malloc_trim(0);
}

void give_large_blocks_straight_back() {
    // Fixed thresholds also stop glibc from raising them as large blocks are freed, after which
    // large blocks would come from the arenas, whose free tops malloc_trim does not hand back.
    (void)::mallopt(M_MMAP_THRESHOLD, large_block);
    (void)::mallopt(M_TRIM_THRESHOLD, 2 * large_block);
}

}  // namespace platform

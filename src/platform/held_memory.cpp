#include "platform/held_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

namespace platform {

namespace {

std::atomic<std::size_t> drawn_total{0};
std::atomic<std::int64_t> last_trim_ns{0};

// Requests that drew this much are large enough to hand memory back for once they are released.
constexpr std::size_t large_request = std::size_t(1) << 20;

// A large body freed goes back to the allocator, which keeps it for later: after a flood of large
// requests most of it would stay resident. Trimming walks every arena, so while large requests
// come and go it is done at most a few times a second, and always once the last has gone.
void give_back_memory(bool budget_unused) {
    using namespace std::chrono;
    constexpr std::int64_t min_interval_ns = 200'000'000;
    const std::int64_t now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    std::int64_t last = last_trim_ns.load(std::memory_order_relaxed);
    if (!budget_unused && (now - last < min_interval_ns ||
                           !last_trim_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)))
        return;
    if (budget_unused) last_trim_ns.store(now, std::memory_order_relaxed);
    ::malloc_trim(0);
}

}  // namespace

bool HeldMemory::add_beyond_allowance(std::size_t n) {
    const std::size_t after = held_ + n;
    const std::size_t beyond = after > request_memory_allowance ? after - request_memory_allowance : 0;
    const std::size_t more = beyond - drawn_;
    std::size_t total = drawn_total.load(std::memory_order_relaxed);
    do {
        if (more > request_memory_budget - std::min(total, request_memory_budget)) return false;
    } while (!drawn_total.compare_exchange_weak(total, total + more, std::memory_order_relaxed));
    drawn_ = beyond;
    held_ = after;
    return true;
}

void HeldMemory::remove(std::size_t n) {
    held_ -= std::min(n, held_);
    const std::size_t beyond = held_ > request_memory_allowance ? held_ - request_memory_allowance : 0;
    if (beyond < drawn_) {
        drawn_total.fetch_sub(drawn_ - beyond, std::memory_order_relaxed);
        drawn_ = beyond;
    }
}

void HeldMemory::release() {
    held_ = 0;
    if (drawn_ == 0) return;
    const std::size_t drawn = std::exchange(drawn_, 0);
    const std::size_t left = drawn_total.fetch_sub(drawn, std::memory_order_relaxed) - drawn;
    if (drawn >= large_request) give_back_memory(left == 0);
}

std::size_t request_memory_drawn() {
    return drawn_total.load(std::memory_order_relaxed);
}

}  // namespace platform

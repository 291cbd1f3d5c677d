#include "platform/base/held_memory.hpp"

#include <malloc.h>

#include <algorithm>

namespace platform {

namespace {

// Signed: one thread's batch may hand over a holder's release before the thread that counted the
// holder's bytes has handed those over. Read through total() it is never below zero.
std::atomic<std::int64_t> held_total{0};
constinit thread_local HeldMemoryBatch* open_batch = nullptr;

// What an add that goes to a batch must leave below the tighter limit: room for what other
// threads' batches may have summed and not handed over, up to 256 of them.
constexpr std::int64_t batch_margin = 256 * static_cast<std::int64_t>(HeldMemoryBatch::flush_at);
constexpr std::int64_t batched_up_to =
    static_cast<std::int64_t>(memory_budget - small_request_reserve) - batch_margin;

std::size_t total(std::int64_t raw) {
    return raw > 0 ? static_cast<std::size_t>(raw) : 0;
}
std::atomic<void (*)()> make_room_hook{nullptr};

// Bytes held at once that make a flood worth handing memory back for.
FloodGauge held_bytes{std::size_t(64) << 20};

void pressure() {
    if (auto* hook = make_room_hook.load(std::memory_order_relaxed)) hook();
}

}  // namespace

bool HeldMemory::add(std::size_t n) {
    if (HeldMemoryBatch* batch = open_batch) {
        if (n <= HeldMemoryBatch::flush_at &&
            held_total.load(std::memory_order_relaxed) + batch->summed_ + static_cast<std::int64_t>(n) <=
                batched_up_to) {
            held_ += n;
            batch->count(static_cast<std::int64_t>(n));
            return true;
        }
        HeldMemoryBatch::flush();  // near the limits, counted at once
    }
    const std::size_t limit =
        held_ + n <= request_memory_allowance ? memory_budget : memory_budget - small_request_reserve;
    std::int64_t raw = held_total.load(std::memory_order_relaxed);
    do {
        if (n > limit - std::min(total(raw), limit)) {
            pressure();
            return false;
        }
    } while (!held_total.compare_exchange_weak(raw, raw + static_cast<std::int64_t>(n),
                                               std::memory_order_relaxed));
    held_ += n;
    const std::size_t after = total(raw + static_cast<std::int64_t>(n));
    held_bytes.rose_to(after);
    if (after > memory_budget - small_request_reserve) pressure();
    return true;
}

void HeldMemory::remove(std::size_t n) {
    n = std::min(n, held_);
    if (n == 0) return;
    held_ -= n;
    if (HeldMemoryBatch* batch = open_batch) return batch->count(-static_cast<std::int64_t>(n));
    const std::int64_t raw = static_cast<std::int64_t>(n);
    held_bytes.fell_to(total(held_total.fetch_sub(raw, std::memory_order_relaxed) - raw));
}

std::size_t memory_held() {
    const HeldMemoryBatch* batch = open_batch;
    return total(held_total.load(std::memory_order_relaxed) + (batch != nullptr ? batch->summed_ : 0));
}

HeldMemoryBatch::HeldMemoryBatch(std::function<void()> on_first)
    : on_first_(std::move(on_first)), outer_(open_batch) {
    open_batch = this;
}

HeldMemoryBatch::~HeldMemoryBatch() {
    flush();
    open_batch = outer_;
}

void HeldMemoryBatch::count(std::int64_t bytes) {
    summed_ += bytes;
    if (summed_ > static_cast<std::int64_t>(flush_at) || -summed_ > static_cast<std::int64_t>(flush_at))
        return flush();
    // What was added is handed over soon; what was given back may wait for the next flush, so
    // that a reply's release after its pass has ended arranges no pass of its own.
    if (bytes > 0 && !flush_arranged_ && on_first_) {
        // Arranging may fail for want of memory: the count stands, and the next add tries again.
        try {
            on_first_();
            flush_arranged_ = true;
        } catch (...) {
        }
    }
}

void HeldMemoryBatch::flush() {
    HeldMemoryBatch* batch = open_batch;
    if (batch == nullptr) return;
    batch->flush_arranged_ = false;
    const std::int64_t summed = std::exchange(batch->summed_, 0);
    if (summed == 0) return;
    const std::size_t after = total(held_total.fetch_add(summed, std::memory_order_relaxed) + summed);
    if (summed > 0) {
        held_bytes.rose_to(after);
        if (after > memory_budget - small_request_reserve) pressure();
    } else {
        held_bytes.fell_to(after);
    }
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

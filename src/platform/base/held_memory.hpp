// One budget for the memory that the service holds for outsiders, all of it together: request
// heads, bodies and the read buffers that hold them, replies framed and waiting to be sent, the
// token endpoint's replies and what is read from them, and outgoing token requests. Without it a
// few hundred clients, or one token endpoint, could get the process killed for memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace platform {

// What everything held for outsiders may take at once.
inline constexpr std::size_t memory_budget = std::size_t(1) << 30;
// What one request may hold and still count as small.
inline constexpr std::size_t request_memory_allowance = 64 * 1024;
// The last part of the budget, which only small requests may take: while large ones fill the rest,
// small ones are still served, and the connections that make no progress are closed to make room.
inline constexpr std::size_t small_request_reserve = 64 << 20;

// The bytes one holder (a request, a connection's buffer, an exchange) holds, counted against the
// budget as they are taken. Everything it counted is given back when it is released or destroyed.
class HeldMemory {
public:
    HeldMemory() = default;
    ~HeldMemory() { release(); }
    HeldMemory(HeldMemory&& other) noexcept : held_(std::exchange(other.held_, 0)) {}
    HeldMemory& operator=(HeldMemory&& other) noexcept {
        if (this != &other) {
            release();
            held_ = std::exchange(other.held_, 0);
        }
        return *this;
    }

    // Counts n more bytes; false, and nothing counted, when the budget cannot take them. Within
    // the allowance the whole budget can be used, beyond it all but the small-request reserve.
    bool add(std::size_t n);
    // Counts n bytes fewer (never below zero).
    void remove(std::size_t n);
    // Gives back everything counted.
    void release() {
        if (held_ != 0) remove(held_);
    }

    std::size_t held() const { return held_; }

private:
    std::size_t held_ = 0;
};

// Bytes counted against the budget by all holders at this moment: what the calling thread's open
// batch has summed included, what other threads' batches have not yet handed over not.
std::size_t memory_held();

// While one is open on a thread, what that thread's holders count is summed here and handed to the
// budget by flush(), rather than each count moving the counter every thread shares: a loop that
// serves many requests in a pass moves it once a pass instead of several times a request, and
// the cores stop passing its cache line between them. Counts are exact still where they decide:
// an add that would bring the total near the budget's limits (within room for 256 threads'
// batches of `flush_at` each) hands over what was summed and is counted at once, as without a
// batch; what is summed is handed over too once it passes `flush_at` either way. `on_first` runs
// at the first add since the last flush, so that the thread can arrange the next one (an event
// loop posts one behind the work that is ready); what is given back waits for a flush the thread
// makes anyway (a loop's next pass, or its look once a second). Closing flushes. (Measured: 5 %
// more POST /test per second at 64 connections, 9 % at 512, bench/RESULTS.md.)
class HeldMemoryBatch {
public:
    static constexpr std::size_t flush_at = 64 * 1024;

    explicit HeldMemoryBatch(std::function<void()> on_first);
    ~HeldMemoryBatch();
    HeldMemoryBatch(const HeldMemoryBatch&) = delete;
    HeldMemoryBatch& operator=(const HeldMemoryBatch&) = delete;

    // Hands what the calling thread's open batch has summed to the budget, if it has one open.
    static void flush();

private:
    friend class HeldMemory;
    friend std::size_t memory_held();
    void count(std::int64_t bytes);

    std::function<void()> on_first_;
    std::int64_t summed_ = 0;
    bool flush_arranged_ = false;  // on_first has run since the last flush
    HeldMemoryBatch* outer_;
};

// Called, from whichever thread counts, when the budget refuses bytes or the reserve is being used:
// the server closes connections that make no progress. Set once before serving.
void on_memory_pressure(void (*make_room)());

// The peak of something that floods (bytes held, connections, exchanges). Once a flood of it is
// over, the memory the allocator kept free is handed back to the system: freed memory otherwise
// stays resident, whatever kind it was.
class FloodGauge {
public:
    // Floods are peaks of at least `flood_size`.
    explicit constexpr FloodGauge(std::size_t flood_size) : flood_size_(flood_size) {}
    void rose_to(std::size_t level) {
        if (level >= flood_size_ && level > peak_.load(std::memory_order_relaxed))
            peak_.store(level, std::memory_order_relaxed);
    }
    // Memory is handed back each time the level is down to a quarter of its last peak, from the
    // flood's peak down to a sixteenth of a flood: a flood's memory goes back as it ebbs, and all
    // of it once it is over.
    void fell_to(std::size_t level) {
        const std::size_t peak = peak_.load(std::memory_order_relaxed);
        if (peak >= flood_size_ / 16 && level <= peak / 4) over(level);
    }

private:
    void over(std::size_t level);

    std::size_t flood_size_;
    std::atomic<std::size_t> peak_{0};
};

// Blocks from this size up are mapped on their own and unmapped when freed, so that large bodies and
// replies go back to the system as soon as they are gone, whichever thread freed them. Above the
// page's rendered size (139 KB): mapped for every render, the page took a map, its page faults and
// an unmap per GET /index, and the loops queued on the process's map lock (13,500 req/s at 128 KiB,
// 63,700 at 256 KiB; bench/RESULTS.md).
inline constexpr std::size_t large_block = 256 * 1024;
// Sets the allocator so; called once at start-up, before serving.
void give_large_blocks_straight_back();

}  // namespace platform

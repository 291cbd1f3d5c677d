// A connection's read buffer, in pages of its own, and the count of connections holding one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <boost/beast/core/flat_buffer.hpp>

#include "platform/base/held_memory.hpp"

namespace platform {

// Allocates in whole pages, page-aligned: a buffer that an idle connection gives back leaves
// whole pages free, which the allocator can hand back to the system. A buffer in the heap among
// the sessions would leave holes no page of which is free.
template <class T>
struct PageAllocator {
    using value_type = T;
    static constexpr std::size_t page = 4096;

    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = (n * sizeof(T) + page - 1) / page * page;
        void* p = std::aligned_alloc(page, bytes);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }

    template <class U>
    bool operator==(const PageAllocator<U>&) const {
        return true;
    }
};

using ReadBuffer = boost::beast::basic_flat_buffer<PageAllocator<char>>;

// Connections holding a read buffer, past which the pages idle ones give back are handed back to
// the system once most of them have.
inline constinit std::atomic<std::size_t> read_buffers_held{0};
inline constinit FloodGauge read_buffer_flood{1000};

// Whether one connection holds a read buffer, counted in read_buffers_held.
class ReadBufferCount {
public:
    ReadBufferCount() = default;
    ReadBufferCount(const ReadBufferCount&) = delete;
    ReadBufferCount& operator=(const ReadBufferCount&) = delete;
    ~ReadBufferCount() { released(); }

    void taken() {
        if (counted_) return;
        counted_ = true;
        read_buffer_flood.rose_to(read_buffers_held.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    void released() {
        if (!counted_) return;
        counted_ = false;
        read_buffer_flood.fell_to(read_buffers_held.fetch_sub(1, std::memory_order_relaxed) - 1);
    }

private:
    bool counted_ = false;
};

}  // namespace platform

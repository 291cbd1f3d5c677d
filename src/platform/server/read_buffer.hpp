// A connection's read buffer, in a page of its own.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include <boost/beast/core/flat_buffer.hpp>

namespace platform {

// Pages for read buffers, handed out one at a time. A page given back goes back to the system at
// once and is kept for the next buffer: what a connection that went idle gave back costs no
// memory and leaves no hole among the sessions (the heap would keep a freed 2 KiB buffer there,
// resident, between the live objects around it). Any thread may take or give back. (Measured:
// 1.1 KiB per idle connection, against 3.1 KiB with the buffers on the heap; bench/RESULTS.md,
// "Idle connections, the page's copies".)
class ReadPages {
public:
    static constexpr std::size_t page = 4096;
    static void* take();
    static void give(void* p) noexcept;
};

// Allocates what fits in a page from ReadPages, anything larger from the heap.
template <class T>
struct PageAllocator {
    using value_type = T;

    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) {}

    T* allocate(std::size_t n) {
        if (n * sizeof(T) <= ReadPages::page) return static_cast<T*>(ReadPages::take());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) <= ReadPages::page) return ReadPages::give(p);
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const PageAllocator<U>&) const {
        return true;
    }
};

using ReadBuffer = boost::beast::basic_flat_buffer<PageAllocator<char>>;

}  // namespace platform

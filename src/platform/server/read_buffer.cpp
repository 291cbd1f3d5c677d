// Pages for read buffers: mapped a chunk at a time, given back to the system page by page.
#include "platform/server/read_buffer.hpp"

#include <sys/mman.h>

#include <mutex>
#include <vector>

namespace platform {

namespace {

// Mapped at a time: 256 pages, a mapping per 256 connections that read at once.
constexpr std::size_t chunk = 256 * ReadPages::page;

struct Pages {
    std::mutex mutex;
    std::vector<void*> free;  // given back, their memory returned to the system
    char* next = nullptr;     // the rest of the last chunk mapped
    char* end = nullptr;
};

Pages& pages() {
    static Pages p;
    return p;
}

}  // namespace

void* ReadPages::take() {
    Pages& p = pages();
    std::lock_guard lock(p.mutex);
    if (!p.free.empty()) {
        void* taken = p.free.back();
        p.free.pop_back();
        return taken;
    }
    if (p.next == p.end) {
        void* mapped = ::mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        p.next = static_cast<char*>(mapped);
        p.end = p.next + chunk;
        // Room to take back every page of the chunk: giving back never allocates.
        p.free.reserve(p.free.capacity() + chunk / page);
    }
    void* taken = p.next;
    p.next += page;
    return taken;
}

void ReadPages::give(void* page) noexcept {
    // Its memory goes back now; the page reads as zeros when it is next taken.
    (void)::madvise(page, ReadPages::page, MADV_DONTNEED);
    Pages& p = pages();
    std::lock_guard lock(p.mutex);
    p.free.push_back(page);
}

}  // namespace platform

// Read buffers in pages of their own: handed out page-aligned, given back to the system, reused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "platform/server/read_buffer.hpp"

namespace {

using platform::ReadPages;

TEST(ReadPages, HandsOutDistinctAlignedPagesAndReusesWhatComesBackZeroed) {
    std::vector<void*> taken;
    for (int i = 0; i < 300; ++i) {  // past one mapped chunk
        void* p = ReadPages::take();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % ReadPages::page, 0u);
        std::memset(p, 0xab, ReadPages::page);
        taken.push_back(p);
    }
    EXPECT_EQ(std::set<void*>(taken.begin(), taken.end()).size(), taken.size());
    void* back = taken.back();
    taken.pop_back();
    ReadPages::give(back);
    void* again = ReadPages::take();
    EXPECT_EQ(again, back);
    const auto* bytes = static_cast<const unsigned char*>(again);
    EXPECT_EQ(bytes[0], 0);  // its memory went back to the system
    EXPECT_EQ(bytes[ReadPages::page - 1], 0);
    taken.push_back(again);
    for (void* p : taken) ReadPages::give(p);
}

TEST(ReadBuffer, GrowsPastAPageAndKeepsWhatItHolds) {
    platform::ReadBuffer buffer;
    const std::string head = "GET / HTTP/1.1\r\n";
    auto space = buffer.prepare(2048);
    std::memcpy(space.data(), head.data(), head.size());
    buffer.commit(head.size());
    space = buffer.prepare(64 * 1024);  // from the heap now
    std::memset(space.data(), 'x', 64 * 1024);
    buffer.commit(64 * 1024);
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    EXPECT_EQ(held.substr(0, head.size()), head);
    EXPECT_EQ(held.size(), head.size() + 64 * 1024);
}

}  // namespace

// The memory budget's counts gathered by a thread's batch: what the batch has summed reaches the
// shared total when it is flushed, passes its size, or the total nears the budget's limits, and
// refusals near the limits are what they are without a batch.
#include "platform/base/held_memory.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <thread>

namespace {

using platform::HeldMemory;
using platform::HeldMemoryBatch;
using platform::memory_held;

// The total as a thread without a batch sees it: what batches have handed over.
std::size_t shared_total() {
    std::size_t seen = 0;
    std::thread([&] { seen = memory_held(); }).join();
    return seen;
}

TEST(HeldMemoryBatchTest, SummedCountsReachTheTotalWhenFlushed) {
    const std::size_t at_rest = memory_held();
    int firsts = 0;
    {
        HeldMemoryBatch batch([&] { ++firsts; });
        HeldMemory a, b;
        ASSERT_TRUE(a.add(3000));
        ASSERT_TRUE(b.add(500));
        b.remove(200);
        EXPECT_EQ(firsts, 1);  // once until the flush
        EXPECT_EQ(memory_held(), at_rest + 3300);
        EXPECT_EQ(shared_total(), at_rest);

        HeldMemoryBatch::flush();
        EXPECT_EQ(shared_total(), at_rest + 3300);
        EXPECT_EQ(memory_held(), at_rest + 3300);

        // A release waits for the next flush without arranging one; an add arranges it.
        a.release();
        EXPECT_EQ(firsts, 1);
        EXPECT_EQ(shared_total(), at_rest + 3300);
        ASSERT_TRUE(a.add(10));
        EXPECT_EQ(firsts, 2);
        // b's 300 and a's 10 count until the batch closes, and go when it does.
    }
    EXPECT_EQ(memory_held(), at_rest);
}

TEST(HeldMemoryBatchTest, AFlushThatCannotBeArrangedRefusesNoCount) {
    const std::size_t at_rest = memory_held();
    int tries = 0;
    {
        HeldMemoryBatch batch([&] {
            if (++tries == 1) throw std::bad_alloc();
        });
        HeldMemory held;
        ASSERT_TRUE(held.add(100));
        ASSERT_TRUE(held.add(100));  // tries again, and arranges it
        ASSERT_TRUE(held.add(100));
        EXPECT_EQ(tries, 2);
        EXPECT_EQ(memory_held(), at_rest + 300);
    }
    EXPECT_EQ(memory_held(), at_rest);
}

TEST(HeldMemoryBatchTest, PastItsSizeTheSumIsHandedOverAtOnce) {
    const std::size_t at_rest = memory_held();
    HeldMemoryBatch batch(nullptr);
    HeldMemory held;
    ASSERT_TRUE(held.add(HeldMemoryBatch::flush_at));
    EXPECT_EQ(shared_total(), at_rest);
    ASSERT_TRUE(held.add(1));
    EXPECT_EQ(shared_total(), at_rest + HeldMemoryBatch::flush_at + 1);
    // A count larger than a batch goes to the total at once.
    HeldMemory large;
    ASSERT_TRUE(large.add(HeldMemoryBatch::flush_at + 1));
    EXPECT_EQ(shared_total(), at_rest + 2 * HeldMemoryBatch::flush_at + 2);
    held.release();
    large.release();
    HeldMemoryBatch::flush();
    EXPECT_EQ(shared_total(), at_rest);
}

TEST(HeldMemoryBatchTest, NearTheLimitsRefusalsAreExact) {
    constexpr std::size_t KiB = 1024;
    constexpr std::size_t tighter = platform::memory_budget - platform::small_request_reserve;
    // Others hold all but 100 KiB of what holders past the allowance may take.
    HeldMemory others;
    ASSERT_TRUE(others.add(tighter - memory_held() - 100 * KiB));

    HeldMemoryBatch batch(nullptr);
    HeldMemory large;
    EXPECT_FALSE(large.add(100 * KiB + 1));
    ASSERT_TRUE(large.add(100 * KiB));
    EXPECT_EQ(memory_held(), tighter);
    EXPECT_EQ(shared_total(), tighter);  // counted at once, nothing left summed

    // The reserve beyond is for holders within the allowance.
    EXPECT_FALSE(large.add(1));
    HeldMemory small;
    ASSERT_TRUE(small.add(platform::request_memory_allowance));
    EXPECT_FALSE(small.add(1));
    EXPECT_EQ(shared_total(), tighter + platform::request_memory_allowance);
}

TEST(HeldMemoryBatchTest, AReleaseHandedOverBeforeItsCountNeverShowsBelowZero) {
    const std::size_t at_rest = memory_held();
    HeldMemory held;
    std::thread([&] {
        HeldMemoryBatch counting(nullptr);
        ASSERT_TRUE(held.add(4096));
        std::thread([&] {
            HeldMemoryBatch releasing(nullptr);
            held.release();
            HeldMemoryBatch::flush();
            EXPECT_LE(memory_held(), at_rest);
        }).join();
        EXPECT_EQ(memory_held(), at_rest);
    }).join();
    EXPECT_EQ(memory_held(), at_rest);
}

}  // namespace

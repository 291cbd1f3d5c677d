/*
 * Checks how a set of used-up values moves each value through its states: a claim puts it under
 * way, spending the claim marks it spent, and dropping the claim makes it unknown again. Spent
 * values leave later, when their time is over or when a new claim needs room in a full set. Most
 * tests pass in a clock moved by hand, so expiry is exact and needs no waiting. The rest cover the
 * memory count, claims that outlive their set, and threads racing for the same values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/held_memory.hpp"
#include "platform/base/spent_values.hpp"

namespace {

using platform::SpentValues;
using Use = SpentValues::Use;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct TestClock {
    // Shared, so that copies of the clock handed to a set see each later advance, and so that
    // advance() can be const: it changes the time pointed to, not the pointer.
    std::shared_ptr<std::chrono::system_clock::time_point> now =
        std::make_shared<std::chrono::system_clock::time_point>(
            std::chrono::sys_days{std::chrono::January / 2 / 2027});
    // The function captures the pointer by value, so it stays valid even if the set outlives this
    // object.
    SpentValues::Clock clock() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::seconds s) const { *now += s; }
};

TEST(SpentValues, AClaimIsUnderWayUntilSpentOrDropped) {
    TestClock t;
    SpentValues set(10, 600s, t.clock());
    EXPECT_EQ(set.look_up("code-a").use, Use::unknown);

    auto a = set.claim("code-a");
    ASSERT_TRUE(a.claim);
    EXPECT_EQ(set.look_up("code-a").use, Use::under_way);
    // A second claim meanwhile is refused and says why.
    auto again = set.claim("code-a");
    EXPECT_FALSE(again.claim);
    // No error here: a value already taken is an ordinary answer, told through the status. A full
    // set is what sets the error, as a later test shows.
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.status.use, Use::under_way);

    t.advance(5s);
    // Read after the clock moved, so the checks below tell the time of spending from the time of
    // claiming, 5 s earlier.
    const auto spent_at = *t.now;
    a.claim.spend();
    EXPECT_FALSE(a.claim);
    const auto seen = set.look_up("code-a");
    EXPECT_EQ(seen.use, Use::spent);
    EXPECT_EQ(seen.spent_at, spent_at);
    auto after = set.claim("code-a");
    EXPECT_FALSE(after.claim);
    EXPECT_EQ(after.status.use, Use::spent);
    EXPECT_EQ(after.status.spent_at, spent_at);

    // Dropped by hand, or by going out of scope, or by being replaced: the value is free again.
    {
        auto b = set.claim("code-b");
        ASSERT_TRUE(b.claim);
        b.claim.drop();
        EXPECT_EQ(set.look_up("code-b").use, Use::unknown);
        auto c = set.claim("code-c");
        // The moved-from claim has given up its hold, so the value belongs to one claim and stays
        // under way.
        auto moved = std::move(c.claim);
        EXPECT_EQ(set.look_up("code-c").use, Use::under_way);
        // Assigning over a live claim drops the value it held before it takes over the new one.
        moved = set.claim("code-d").claim;
        EXPECT_EQ(set.look_up("code-c").use, Use::unknown);
        EXPECT_EQ(set.look_up("code-d").use, Use::under_way);
    }
    EXPECT_EQ(set.look_up("code-d").use, Use::unknown);
    EXPECT_EQ(set.size(), 1u);  // code-a
}

TEST(SpentValues, ValuesAreToldApartExactly) {
    TestClock t;
    SpentValues set(10, 600s, t.clock());
    // Four values that careless comparison would merge: "a" and "a" with a NUL differ only in
    // length, "a" and "A" only in case, and the empty string counts as a value too. A merged pair
    // would make the later claim fail.
    for (const std::string& v : {std::string(), std::string("a"), std::string("a\0", 2), std::string("A")}) {
        auto c = set.claim(v);
        ASSERT_TRUE(c.claim) << v.size();
        c.claim.spend();
    }
    EXPECT_EQ(set.size(), 4u);
    EXPECT_EQ(set.look_up("b").use, Use::unknown);
    EXPECT_EQ(set.look_up("").use, Use::spent);
}

TEST(SpentValues, SpentValuesAreForgottenWhenTheirTimeIsOver) {
    TestClock t;
    SpentValues set(10, 600s, t.clock());
    set.claim("early").claim.spend();
    t.advance(300s);
    set.claim("later").claim.spend();
    // Now 599 s after "early" was spent, the last second in which it is remembered; at 600 s
    // exactly it is gone. "later", spent at 300 s, lasts until 900 s.
    t.advance(299s);
    EXPECT_EQ(set.look_up("early").use, Use::spent);
    t.advance(1s);  // 600 s after the first
    EXPECT_EQ(set.look_up("early").use, Use::unknown);
    EXPECT_EQ(set.look_up("later").use, Use::spent);
    // Claimed again once forgotten; what it held is given back.
    auto again = set.claim("early");
    ASSERT_TRUE(again.claim);
    EXPECT_EQ(set.size(), 2u);
    t.advance(300s);
    EXPECT_EQ(set.look_up("later").use, Use::unknown);
    // A value under way does not expire.
    EXPECT_EQ(set.look_up("early").use, Use::under_way);
}

TEST(SpentValues, TheOldestSpentIsForgottenWhenFullAndMemoryStaysBounded) {
    TestClock t;
    constexpr std::size_t max = 100;
    SpentValues set(max, 600s, t.clock());
    // Taken before any claim, so what the set holds from the start is left out of the cost per
    // value.
    const std::size_t empty = set.held_bytes();
    for (int i = 0; i < 250; ++i) {
        auto c = set.claim("code-" + std::to_string(i));
        ASSERT_TRUE(c.claim) << i;
        c.claim.spend();
        // Gives each value its own time of spending. The whole loop covers 250 s, well under 600
        // s, so whatever is missing afterwards went to make room and not by age.
        t.advance(1s);
        EXPECT_LE(set.size(), max);
        EXPECT_LE(set.held_bytes(), empty + max * SpentValues::bytes_per_value);
    }
    // At the limit the bound is met exactly. Of 250 values the last 100 remain, numbers 150 to
    // 249.
    EXPECT_EQ(set.held_bytes(), empty + max * SpentValues::bytes_per_value);
    EXPECT_EQ(set.look_up("code-149").use, Use::unknown);
    EXPECT_EQ(set.look_up("code-150").use, Use::spent);
    EXPECT_EQ(set.look_up("code-249").use, Use::spent);
}

TEST(SpentValues, ValuesUnderWayAreNeverForgottenToMakeRoom) {
    TestClock t;
    SpentValues set(2, 600s, t.clock());
    auto a = set.claim("a");
    auto b = set.claim("b");
    auto c = set.claim("c");
    EXPECT_FALSE(c.claim);
    // Both places are held by claims under way, so there is nothing to forget. The refused value
    // leaves no trace and reads as unknown.
    EXPECT_TRUE(c.error);
    EXPECT_EQ(c.status.use, Use::unknown);
    a.claim.spend();  // a spent value may now go for a new one
    auto d = set.claim("d");
    ASSERT_TRUE(d.claim);
    EXPECT_EQ(set.look_up("a").use, Use::unknown);
    EXPECT_EQ(set.look_up("b").use, Use::under_way);
}

TEST(SpentValues, WhatItHoldsIsCountedUntilTheLastClaimGoes) {
    // The count is shared beyond this set, so the checks are relative to what was held before.
    const std::size_t before = platform::memory_held();
    SpentValues::Claim outliving;
    {
        SpentValues set(1000, 600s);
        EXPECT_EQ(platform::memory_held(), before + set.held_bytes());
        EXPECT_GE(set.held_bytes(), 1000 * sizeof(void*));  // the table, made once
        set.claim("x").claim.spend();
        outliving = std::move(set.claim("y").claim);
        EXPECT_EQ(platform::memory_held(), before + set.held_bytes());
    }
    // A claim may outlive the set it came from, and keeps its state until it ends.
    EXPECT_GT(platform::memory_held(), before);
    // Spending works without the set and ends the last hold on the shared state, which is what
    // brings the count back down.
    outliving.spend();
    EXPECT_EQ(platform::memory_held(), before);
}

// Each of the 200 values is tried by 8 threads, 1600 claims in all. The winner spends instead of
// dropping, and neither the limit of 1000 nor the 600 s is reached, so a value cannot become free
// for a second winner.
TEST(SpentValues, OneOfManyClaimsAtOnceWins) {
    SpentValues set(1000, 600s);
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                auto c = set.claim("shared-" + std::to_string(round));
                if (c.claim) {
                    ++won;
                    c.claim.spend();
                }
            }
        });
    }
    // The threads use the set and the counter by reference, so they must end before the totals are
    // read and both go out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(won.load(), 200);
    EXPECT_EQ(set.size(), 200u);
}

}  // namespace

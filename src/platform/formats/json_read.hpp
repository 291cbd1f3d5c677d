// Reading JSON the way replies of other services are read: numbers as doubles.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "platform/base/held_memory.hpp"

namespace platform::json {

// Memory for values read from outside, counted against the memory budget; an allocation the
// budget cannot take throws std::bad_alloc, which ends the read.
class BudgetedMemory : public boost::json::memory_resource {
public:
    bool refused() const { return refused_; }

private:
    void* do_allocate(std::size_t n, std::size_t align) override;
    void do_deallocate(void* p, std::size_t n, std::size_t align) override;
    bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

    HeldMemory held_;
    bool refused_ = false;
};

// A value read from outside, or none, together with the memory it was read into. Its parts are
// freed all at once with that memory rather than one by one, since tearing a value down part by
// part takes a stack frame per nesting level. Use it like an optional; move a part out of it
// rather than copying it (a copy is made part by part too).
class Document {
public:
    Document() = default;
    // No value: the memory budget could not take it.
    static Document past_budget() {
        Document d;
        d.past_budget_ = true;
        return d;
    }
    Document(std::unique_ptr<BudgetedMemory> counted, std::unique_ptr<boost::json::monotonic_resource> memory,
             boost::json::value&& value)
        : counted_(std::move(counted)), memory_(std::move(memory)), value_(std::move(value)) {}
    Document(Document&&) = default;
    Document& operator=(Document&&) = delete;  // would copy into the target's memory

    explicit operator bool() const { return memory_ != nullptr; }
    // Whether there is no value because the memory budget could not hold it.
    bool is_past_budget() const { return past_budget_; }
    const boost::json::value& operator*() const { return value_; }
    boost::json::value& operator*() { return value_; }
    const boost::json::value* operator->() const { return &value_; }
    boost::json::value* operator->() { return &value_; }

private:
    std::unique_ptr<BudgetedMemory> counted_;                  // outlives memory_
    std::unique_ptr<boost::json::monotonic_resource> memory_;  // outlives value_
    boost::json::value value_;
    bool past_budget_ = false;
};

// As many levels of arrays and objects as a read value may have.
inline constexpr std::size_t max_read_depth = 10000;

// The stack that reading a value nested `depth` levels deep takes, beyond its caller's frames.
std::size_t stack_to_read(std::size_t depth);

// The first JSON value of `body` (what follows it is not read), with every number as a double
// (a number too small for a double as zero, with its sign; one too large, or with an exponent past
// the 32-bit range, a failure) and objects keeping the last of a repeated member; none when the
// body does not start with a JSON value, nests deeper than max_read_depth or deeper than the
// calling thread's stack has room left for (stack_to_read), or memory runs out. What the value
// takes is counted against the memory budget; past it there is no value (is_past_budget). Safe
// on any thread: it starts none.
Document read_value(std::string_view body);

}  // namespace platform::json

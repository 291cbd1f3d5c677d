// One-time values (authorization codes, say) whose use succeeded, remembered for a while so that a
// second use can be refused before it is tried. Only a keyed hash of each value is kept, never the
// value: HMAC-SHA-256 under a random key made with the set, so that what the set holds cannot be
// matched against a guess without the key. One set may be used from any number of threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform {

class SpentValues {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Digest = std::array<unsigned char, 32>;
    struct State;

    // What the set knows of a value.
    enum class Use {
        unknown,    // never claimed, or forgotten since
        under_way,  // claimed by a use that has not ended yet
        spent,      // its use succeeded at `spent_at`
    };
    struct Status {
        Use use = Use::unknown;
        std::chrono::system_clock::time_point spent_at{};
    };

    // A value claimed for a use under way. Dropped (or destroyed) unspent, the value is free again.
    class Claim {
    public:
        Claim() = default;
        Claim(Claim&&) noexcept = default;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { drop(); }

        explicit operator bool() const { return state_ != nullptr; }
        // The use succeeded: the value is spent from now on, and remembered for the set's lifetime.
        void spend();
        void drop();

    private:
        friend class SpentValues;
        Claim(std::shared_ptr<State> state, const Digest& digest)
            : state_(std::move(state)), digest_(digest) {}

        std::shared_ptr<State> state_;  // the set's state, kept while the claim lives
        Digest digest_{};
    };

    struct Claimed {
        Claim claim;    // empty when the value could not be claimed
        Status status;  // what the value was, when it was under way or spent already
        Error error;    // why the value could not be claimed although it was unknown
    };

    // Remembers each spent value for `lifetime`, and at most `max_values` values at once (those
    // under way included): a value claimed while the set is full makes it forget the oldest spent
    // one. What the values take is counted against the memory budget.
    SpentValues(std::size_t max_values, std::chrono::seconds lifetime,
                Clock clock = &std::chrono::system_clock::now);
    ~SpentValues();
    SpentValues(const SpentValues&) = delete;
    SpentValues& operator=(const SpentValues&) = delete;

    Status look_up(std::string_view value) const;

    // Claims `value` for a use about to start when it is unknown. Otherwise nothing is claimed and
    // the status says why; or, for an unknown value, the error does: the set is full of values under
    // way, the memory budget has no room, or no random key could be made.
    Claimed claim(std::string_view value);

    // How many values the set holds, and the bytes it counts against the memory budget for them.
    std::size_t size() const;
    std::size_t held_bytes() const;

    // What each value held costs, as counted against the budget.
    static const std::size_t bytes_per_value;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform

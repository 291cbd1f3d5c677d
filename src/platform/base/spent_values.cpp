#include "platform/base/spent_values.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/base/held_memory.hpp"

namespace platform {

namespace {

// The digests are HMACs under a key no outsider knows: any eight of their bytes are as good a hash
// as any, and no one can pick values that collide in the table.
struct DigestHash {
    std::size_t operator()(const SpentValues::Digest& d) const noexcept {
        std::size_t h = 0;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};

struct Entry {
    SpentValues::Use use = SpentValues::Use::under_way;
    std::chrono::system_clock::time_point spent_at{};
};

using Table = std::unordered_map<SpentValues::Digest, Entry, DigestHash>;

struct Spending {
    SpentValues::Digest digest;
    std::chrono::system_clock::time_point at;
};

}  // namespace

// A table node (its link, key and entry, and what the allocator adds to a block of that size) and
// the digest's place in the order of spending.
const std::size_t SpentValues::bytes_per_value =
    sizeof(void*) + sizeof(Table::value_type) + 2 * sizeof(std::size_t) + sizeof(Spending);

struct SpentValues::State {
    std::size_t max_values;
    std::chrono::seconds lifetime;
    Clock clock;
    Digest key{};
    bool keyed = false;

    mutable std::mutex mutex;
    Table values;
    std::deque<Spending> spent_order;  // oldest first
    HeldMemory held;                   // bytes_per_value for each value in `values`
    HeldMemory table;                  // the table's buckets

    bool expired(const Entry& e, std::chrono::system_clock::time_point now) const {
        return e.use == Use::spent && now - e.spent_at >= lifetime;
    }

    void forget(Table::iterator it) {
        values.erase(it);
        held.remove(bytes_per_value);
    }

    // Forgets the spent values whose time is over, oldest first; and, to make room for one more,
    // the oldest spent value of all. False when there is no room, every value being under way.
    bool forget_old(std::chrono::system_clock::time_point now, bool make_room) {
        while (!spent_order.empty()) {
            const Spending& oldest = spent_order.front();
            const auto it = values.find(oldest.digest);
            // A value forgotten and claimed again since (the clock went back) left its place behind.
            const bool current =
                it != values.end() && it->second.use == Use::spent && it->second.spent_at == oldest.at;
            const bool full = make_room && values.size() >= max_values;
            if (current && !full && !expired(it->second, now)) break;
            if (current) forget(it);
            spent_order.pop_front();
        }
        return !make_room || values.size() < max_values;
    }

    Digest digest(std::string_view value) const {
        Digest d{};
        unsigned int length = 0;
        static const unsigned char nothing = 0;  // the data of an empty value must not be null
        const auto* data = value.empty() ? &nothing : reinterpret_cast<const unsigned char*>(value.data());
        (void)HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, value.size(), d.data(),
                   &length);  // cannot fail for SHA-256 with a key and a buffer of its size
        return d;
    }
};

SpentValues::SpentValues(std::size_t max_values, std::chrono::seconds lifetime, Clock clock)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.max_values = max_values;
    s.lifetime = lifetime;
    s.clock = std::move(clock);
    s.keyed = RAND_bytes(s.key.data(), static_cast<int>(s.key.size())) == 1;
    // Made once at its full size, so that adding a value never moves the table.
    s.values.reserve(max_values);
    (void)s.table.add(s.values.bucket_count() * sizeof(void*));  // at start-up the budget is empty
}

SpentValues::~SpentValues() = default;

SpentValues::Status SpentValues::look_up(std::string_view value) const {
    State& s = *state_;
    if (!s.keyed) return {};
    const Digest d = s.digest(value);
    const std::scoped_lock lock(s.mutex);
    const auto it = s.values.find(d);
    if (it == s.values.end() || s.expired(it->second, s.clock())) return {};
    return {it->second.use, it->second.spent_at};
}

SpentValues::Claimed SpentValues::claim(std::string_view value) {
    State& s = *state_;
    if (!s.keyed) return {{}, {}, Error("no random key could be made to remember values by")};
    const Digest d = s.digest(value);
    const std::scoped_lock lock(s.mutex);
    const auto now = s.clock();
    s.forget_old(now, false);
    if (const auto it = s.values.find(d); it != s.values.end()) {
        if (!s.expired(it->second, now)) return {{}, {it->second.use, it->second.spent_at}, {}};
        s.forget(it);  // its place in the order is passed over when its turn comes
    }
    if (!s.forget_old(now, true)) return {{}, {}, Error("too many values under way at once")};
    if (!s.held.add(bytes_per_value)) return {{}, {}, Error("remembered values past the memory budget")};
    s.values.emplace(d, Entry{});
    return {Claim(state_, d), {}, {}};
}

std::size_t SpentValues::size() const {
    const std::scoped_lock lock(state_->mutex);
    return state_->values.size();
}

std::size_t SpentValues::held_bytes() const {
    const std::scoped_lock lock(state_->mutex);
    return state_->held.held() + state_->table.held();
}

SpentValues::Claim& SpentValues::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        drop();
        state_ = std::move(other.state_);
        digest_ = other.digest_;
    }
    return *this;
}

void SpentValues::Claim::spend() {
    if (!state_) return;
    State& s = *state_;
    {
        const std::scoped_lock lock(s.mutex);
        if (const auto it = s.values.find(digest_); it != s.values.end()) {
            it->second = Entry{Use::spent, s.clock()};
            s.spent_order.push_back({digest_, it->second.spent_at});
        }
    }
    state_.reset();
}

void SpentValues::Claim::drop() {
    if (!state_) return;
    State& s = *state_;
    {
        const std::scoped_lock lock(s.mutex);
        if (const auto it = s.values.find(digest_); it != s.values.end() && it->second.use == Use::under_way)
            s.forget(it);
    }
    state_.reset();
}

}  // namespace platform

// Room-making: the connections each loop may close weighed by the rule (connection_worth.hpp), the
// least worth among all loops chosen, and the rounds that close them.
#include "platform/server/room_making.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/base/output.hpp"
#include "platform/server/session.hpp"

namespace platform {

std::atomic<ServerCore*> serving_core{nullptr};

std::size_t Session::held() {
    return reader_.held().held() + buffer_held_.held() + out_held_.held();
}

std::vector<Session::RoomCandidate> Session::room_candidates(RoomFor why) {
    std::vector<RoomCandidate> found;
    if (loop_sessions == nullptr) return found;
    const std::int64_t now = now_ns();
    for (Session& s : *loop_sessions) {
        if (s.closed_ || s.progress_.in_grace(now)) continue;
        const std::size_t held = s.held();
        if (s.stage_ == Stage::waiting) {
            if (why != RoomFor::memory)
                found.push_back({true, 0, s.last_progress_, held, s.weak_from_this()});
            continue;
        }
        s.look_at_send_queue(now);
        const double moved = s.progress_.moved(now);
        if (why == RoomFor::memory) {
            if (s.out_held_.held() > 0) s.progress_.reply_seen(now);
            const bool reply_new = s.out_held_.held() > 0 && s.progress_.reply_in_grace(now);
            if (held == 0 || reply_new || moved >= double(held) * room_memory_floor) continue;
        }
        found.push_back({false, moved / (double(held) + room_descriptor_worth), s.last_progress_, held,
                         s.weak_from_this()});
    }
    return found;
}

bool Session::close_for_room(const RoomCandidate& candidate) {
    const auto s = candidate.session.lock();
    if (!s || s->closed_) return false;
    s->close();
    return true;
}

namespace {

// One round over all loops: each loop weighs its own connections, the last to be done chooses
// among all of them, and each loop then closes those chosen of its own.
struct Round {
    Round(RoomFor w, std::size_t c, std::size_t b, ServerCore* k)
        : why(w),
          count(c),
          bytes(b),
          core(k),
          found(k->loops.size()),
          chosen(k->loops.size()),
          loops_left(k->loops.size()) {}
    RoomFor why;
    std::size_t count;  // connections to close at least
    std::size_t bytes;  // memory to free at least
    ServerCore* core;
    std::vector<std::vector<Session::RoomCandidate>> found;  // each loop's, filled by that loop
    std::vector<std::vector<std::size_t>> chosen;            // of them, those it closes
    std::atomic<std::size_t> loops_left;
    std::atomic<std::size_t> closed{0};
};

void closing_done(const std::shared_ptr<Round>& round) {
    if (round->loops_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (const std::size_t closed = round->closed.load(); closed > 0) {
        const char* reason = round->why == RoomFor::descriptors   ? "file descriptors ran short"
                             : round->why == RoomFor::connections ? "open connections reached their ceiling"
                                                                  : "the memory budget is full";
        log("http: closed " + std::to_string(closed) +
            " connections that made no progress, to make room: " + reason);
    }
    round->core->making_room.store(false, std::memory_order_release);
}

void close_chosen(const std::shared_ptr<Round>& round, std::size_t loop) {
    auto& found = round->found[loop];
    for (const std::size_t i : round->chosen[loop])
        if (Session::close_for_room(found[i])) round->closed.fetch_add(1, std::memory_order_relaxed);
    found.clear();
    closing_done(round);
}

// Pending exchanges last; the least worth first; among equals, the longest without progress, then
// the largest.
void choose(const std::shared_ptr<Round>& round) {
    const std::size_t loops = round->found.size();
    try {
        std::vector<std::pair<std::size_t, std::size_t>> order;
        for (std::size_t l = 0; l < loops; ++l)
            for (std::size_t i = 0; i < round->found[l].size(); ++i) order.emplace_back(l, i);
        const auto key = [&round](const std::pair<std::size_t, std::size_t>& at) {
            const auto& c = round->found[at.first][at.second];
            return std::make_tuple(c.pending, c.worth, c.last_progress, ~c.held);
        };
        std::ranges::sort(order, [&key](const auto& a, const auto& b) { return key(a) < key(b); });
        std::size_t count = 0, freed = 0;
        for (const auto& [l, i] : order) {
            if (count >= round->count && freed >= round->bytes) break;
            round->chosen[l].push_back(i);
            ++count;
            freed += round->found[l][i].held;
        }
    } catch (...) {
        // No memory to choose with: this round closes nothing.
        for (auto& chosen : round->chosen) chosen.clear();
    }
    round->loops_left.store(loops, std::memory_order_relaxed);
    for (std::size_t l = 0; l < loops; ++l) {
        try {
            net::post(*round->core->loops[l], [round, l] { close_chosen(round, l); });
        } catch (...) {
            closing_done(round);
        }
    }
}

void weighing_done(const std::shared_ptr<Round>& round) {
    if (round->loops_left.fetch_sub(1, std::memory_order_acq_rel) == 1) choose(round);
}

}  // namespace

// Rounds run one at a time, and for memory at most ten a second: memory pressure is reported on
// every count while the reserve is in use, and a round looks at every connection.
void ServerCore::make_room(RoomFor why, std::size_t count, std::size_t bytes) {
    constexpr std::int64_t min_interval_ns = 100'000'000;
    const std::int64_t now = now_ns();
    if (why == RoomFor::memory && now - last_room_ns.load(std::memory_order_relaxed) < min_interval_ns)
        return;
    if (making_room.exchange(true, std::memory_order_acq_rel)) return;
    last_room_ns.store(now, std::memory_order_relaxed);
    std::shared_ptr<Round> round;
    try {
        round = std::make_shared<Round>(why, count, bytes, this);
    } catch (...) {
        making_room.store(false, std::memory_order_release);
        return;
    }
    for (std::size_t l = 0; l < loops.size(); ++l) {
        try {
            net::post(*loops[l], [round, l] {
                try {
                    round->found[l] = Session::room_candidates(round->why);
                } catch (...) {
                    // No memory to weigh with: this loop offers none.
                }
                weighing_done(round);
            });
        } catch (...) {
            weighing_done(round);
        }
    }
}

void make_room_for_memory() {
    ServerCore* core = serving_core.load(std::memory_order_relaxed);
    if (core == nullptr) return;
    // Down to below the reserve, with some slack so that the next requests fit.
    const std::size_t target = memory_budget - 2 * small_request_reserve;
    const std::size_t held = memory_held();
    if (held <= target) return;
    core->make_room(RoomFor::memory, 0, held - target);
}

}  // namespace platform

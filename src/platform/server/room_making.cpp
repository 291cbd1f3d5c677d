// Room-making: which connections of a loop are closed to make room, and the rounds over all loops.
#include "platform/server/room_making.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/base/output.hpp"
#include "platform/server/session.hpp"

namespace platform {

std::atomic<HttpServer::Core*> serving_core{nullptr};

// Whether the last reply still waits in the socket for the client to take it: closing now
// could lose it.
bool Session::reply_unsent() {
    int unsent = 0;
    return ::ioctl(socket_.native_handle(), TIOCOUTQ, &unsent) == 0 && unsent > 0;
}

// Closes up to `count` connections of this loop that make no progress, or as many as free
// `bytes`: those idle between requests for a second or more first, then the others, stalled in
// a head or a body or idle a moment, the longest without progress first (a client that keeps
// sending requests is idle for moments only, and goes last). A connection whose reply is under
// way or whose exchange is pending is never closed, nor one that made progress in the last
// `stalled_ns`.
// Gives the number closed.
std::size_t Session::close_stalled(std::size_t count, std::size_t bytes, std::int64_t stalled_ns) {
    if (loop_sessions == nullptr) return 0;
    struct Candidate {
        bool idle_long;
        std::int64_t last_progress;
        std::shared_ptr<Session> session;
    };
    std::vector<Candidate> candidates;
    const std::int64_t now = now_ns();
    for (Session& s : *loop_sessions) {
        if (s.stage_ == Stage::waiting || s.stage_ == Stage::replying) continue;
        if (s.last_progress_ > now - stalled_ns || s.reply_unsent()) continue;
        const bool idle = s.stage_ == Stage::closing || s.waiting_for_request();
        const bool idle_long = idle && s.last_progress_ <= now - 1'000'000'000;
        candidates.push_back({idle_long, s.last_progress_, s.shared_from_this()});
    }
    std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
        return std::tie(b.idle_long, a.last_progress) < std::tie(a.idle_long, b.last_progress);
    });
    std::size_t closed = 0, freed = 0;
    for (auto& c : candidates) {
        if (closed >= count && freed >= bytes) break;
        freed += c.session->reader_.held().held() + c.session->buffer_held_.held();
        c.session->close();
        ++closed;
    }
    return closed;
}

// Rounds run one at a time, at most ten a second: memory pressure is reported on every count
// while the reserve is in use, and a round looks at every connection.
void HttpServer::Core::make_room(RoomFor why, std::size_t per_loop, std::size_t bytes_per_loop) {
    constexpr std::int64_t min_interval_ns = 100'000'000;
    const std::int64_t now = now_ns();
    if (why == RoomFor::memory && now - last_room_ns.load(std::memory_order_relaxed) < min_interval_ns)
        return;
    if (making_room.exchange(true, std::memory_order_acq_rel)) return;
    last_room_ns.store(now, std::memory_order_relaxed);
    struct Round {
        Round(RoomFor w, std::size_t loops, HttpServer::Core* c) : why(w), loops_left(loops), core(c) {}
        RoomFor why;
        std::atomic<std::size_t> loops_left;
        std::atomic<std::size_t> closed{0};
        HttpServer::Core* core;
    };
    auto round = std::make_shared<Round>(why, loops.size(), this);
    for (auto& loop : loops) {
        // Memory runs short while large bodies still arrive: those that move are let be, and get
        // their 503 should they pass the budget. Descriptors are made room for at once.
        const std::int64_t stalled_ns = why == RoomFor::memory ? 1'000'000'000 : 0;
        net::post(*loop, [round, per_loop, bytes_per_loop, stalled_ns] {
            round->closed += Session::close_stalled(per_loop, bytes_per_loop, stalled_ns);
            if (round->loops_left.fetch_sub(1) != 1) return;
            if (const std::size_t closed = round->closed.load(); closed > 0) {
                const char* reason = round->why == RoomFor::descriptors ? "file descriptors ran short"
                                     : round->why == RoomFor::connections
                                         ? "open connections reached their ceiling"
                                         : "the memory budget is full";
                log("http: closed " + std::to_string(closed) +
                    " connections that made no progress, to make room: " + reason);
            }
            round->core->making_room.store(false, std::memory_order_release);
        });
    }
}

void make_room_for_memory() {
    HttpServer::Core* core = serving_core.load(std::memory_order_relaxed);
    if (core == nullptr) return;
    // Down to below the reserve, with some slack so that the next requests fit.
    const std::size_t target = memory_budget - 2 * small_request_reserve;
    const std::size_t held = memory_held();
    if (held <= target) return;
    core->make_room(RoomFor::memory, 0, (held - target) / core->loops.size() + 1);
}

}  // namespace platform

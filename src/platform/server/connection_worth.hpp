// What a connection is worth when room must be made: the rule, and what each connection keeps
// so that it can be weighed (internal).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace platform {

// The rule, in one place. No connection is ever closed for being slow while there is room: only
// when accepting runs out of descriptors, when open connections pass their ceiling, or when
// memory is short (the budget's reserve is in use, or the budget refused a request) is room made.
// Then each connection is weighed by what it gives back for what it holds,
//
//     worth = moved / (held + room_descriptor_worth),
//
// and those of least worth among all loops are closed first, as many as the shortage needs.
// `moved` is the bytes it moved lately: read from the client, and of what was sent, what the
// client took from our send queue, plus room_reply_worth for each reply it took whole (a
// completed request); it halves every room_half_life_ns, so that a steady rate of r bytes a
// second keeps it near 1.44 r. `held` is what the connection holds against the memory budget
// (read buffer, request, reply); room_descriptor_worth stands for its descriptor and socket.
// Some worths with these numbers: a head grown a byte every 500 ms and holding 64 KiB, 4e-5; a
// client that stopped reading a 95 KB page, 0.01 a second later while the page waits in our
// queue (0.06 when the kernel took it all), halving each second after; an idle keep-alive
// connection, 0.9 just after its reply and 0.07 four seconds later; an upload at 800 KB/s
// holding a 64 KiB chunk, 14, and 0.27 holding the 4 MiB form it sent. So a trickle or a client
// that stopped reading goes long before an upload, a download that is read, or a client served a
// moment ago; and keeping one's place costs what it is worth: moving bytes.
// A connection whose exchange is pending goes only once nothing else is left to close, the
// longest pending first, and never for memory (what it holds is the exchange's, bounded on its
// own): its caller has not been served yet, and a token endpoint answers in well under a second.
// But exchanges held by an endpoint that never answers take two descriptors each and would
// otherwise keep every newcomer out at the descriptor limit (1,100 such callers at 1,024
// descriptors: 468 held, and no POST /test served for as long as they wait).
// Never closed: a connection accepted less than room_grace_ns ago. A flood of newcomers then
// cannot make the newest client the victim: the newest always has that long (a round trip across
// the world and then some) to send its request and be served, and is worth more than the flood
// from then on. Newcomers that send a request at once and never read keep their descriptors that
// long too, so the grace is short: a flood holds its rate times the grace, and past the ceiling
// the listener lets new clients wait in its backlog until room is made rather than take
// descriptors that cannot be freed yet (listener.cpp).
// A reply that waits unread is weighed like anything else: a client that does not read loses it.
// Memory makes room only from connections that hold something and moved less than
// room_memory_floor of it lately: heads and bodies stalled or trickled in, and replies not read,
// are taken two seconds after their last burst, while a body that arrives at a steady rate is
// let be for its first six seconds at least (and gets its 503 should it pass the budget). A reply
// has room_grace_ns from its first write before memory weighs it: a large one framed a moment ago
// holds far more than its connection moved so far, and has not yet had the time to be taken
// (a 250 MiB token, read at once, was closed before this grace).
inline constexpr std::int64_t room_half_life_ns = 1'000'000'000;
inline constexpr double room_reply_worth = 16 * 1024;
inline constexpr double room_descriptor_worth = 16 * 1024;  // a descriptor and a socket's kernel state
inline constexpr std::int64_t room_grace_ns = 500'000'000;
inline constexpr double room_memory_floor = 1.0 / 4;

// What a connection moved lately, kept as it moves bytes: no timer, and at most one decay for
// each read or write.
class Progress {
public:
    explicit Progress(std::int64_t now) : accepted_at_(now), moved_at_(now), sent_at_(now) {}

    bool in_grace(std::int64_t now) const { return now - accepted_at_ < room_grace_ns; }
    // A reply is about to be sent; its grace runs from when it is first written, or first weighed
    // should no write of it complete before (a client that stopped reading earlier replies).
    void reply_queued() { reply_seen_ = false; }
    void reply_seen(std::int64_t now) {
        if (reply_seen_) return;
        reply_seen_ = true;
        reply_seen_at_ = now;
    }
    bool reply_in_grace(std::int64_t now) const { return now - reply_seen_at_ < room_grace_ns; }

    // `n` bytes came from the client.
    void received(std::size_t n, std::int64_t now) { add(double(n), now); }
    // `n` bytes went to the kernel to be sent; they count once the client has taken them.
    void sent(std::size_t n, std::int64_t now) {
        sent_ += n;
        sent_at_ = now;
    }
    // A reply went to the kernel whole: it counts once the client has taken all of it.
    void reply_sent(std::int64_t now) {
        reply_end_ = sent_;
        reply_at_ = now;
    }
    // Whether some of what was sent is not known to be taken: worth a look at the send queue.
    bool untaken() const { return taken_ != sent_; }
    // The send queue holds `unsent` bytes: what the client took since the last look counts as of
    // when it was sent, and so does a reply it has taken all of. Looking costs a system call, so
    // a connection looks only when a reply took more than one write, and room-making when it weighs.
    void looked(std::uint64_t unsent, std::int64_t now) {
        const std::uint64_t taken = sent_ - std::min(sent_, unsent);
        if (taken > taken_) add(double(taken - taken_) * decay(now - sent_at_), now);
        taken_ = taken;
        if (reply_end_ != 0 && taken >= reply_end_) {
            add(room_reply_worth * decay(now - reply_at_), now);
            reply_end_ = 0;
        }
    }

    // Bytes moved lately, as of `now`.
    double moved(std::int64_t now) const { return moved_ * decay(now - moved_at_); }

private:
    static double decay(std::int64_t elapsed_ns) {
        return elapsed_ns <= 0 ? 1.0 : std::exp2(-double(elapsed_ns) / double(room_half_life_ns));
    }
    void add(double n, std::int64_t now) {
        // Updates a moment apart share one decay.
        if (now - moved_at_ > 1'000'000) {
            moved_ *= decay(now - moved_at_);
            moved_at_ = now;
        }
        moved_ += n;
    }

    std::int64_t accepted_at_;
    std::int64_t moved_at_;
    double moved_ = 0;
    std::uint64_t sent_ = 0;   // bytes handed to the kernel
    std::uint64_t taken_ = 0;  // of them, those the client is known to have taken
    std::int64_t sent_at_;
    std::uint64_t reply_end_ = 0;  // where the last reply sent whole ends, until it is taken
    std::int64_t reply_at_ = 0;
    bool reply_seen_ = false;
    std::int64_t reply_seen_at_ = 0;
};

}  // namespace platform

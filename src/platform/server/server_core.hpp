// The shared state of a running server (its multiplexer, its loops, its connections' counts), internal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/base/event_loop.hpp"
#include "platform/base/held_memory.hpp"
#include "platform/server/serve_mux.hpp"

namespace platform {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Why connections that make no progress are closed.
enum class RoomFor { descriptors, connections, memory };

struct ServerCore {
    explicit ServerCore(ServeMux m) : mux(std::move(m)) {}

    ServeMux mux;
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::size_t next_loop = 0;

    // Connections open at once, and how many may be before room is made for new ones:
    // descriptors are kept in reserve for the exchanges, the store and the page.
    std::atomic<std::size_t> open{0};
    std::size_t ceiling = 0;
    std::atomic<bool> making_room{false};
    std::atomic<std::int64_t> last_room_ns{0};

    net::io_context& pick_loop() {
        auto& loop = *loops[next_loop];
        next_loop = (next_loop + 1) % loops.size();
        return loop;
    }

    // Closes the connections of least worth among all loops (room_making.hpp), in one round at a
    // time: at least `count` of them, and as many as free `bytes` of memory.
    void make_room(RoomFor why, std::size_t count, std::size_t bytes);
};

// Open connections past which the memory they left behind is handed back once they are gone.
inline constinit FloodGauge open_connections{1000};

inline constexpr std::string_view server_failure_prefix = "http: serving goes on after a failure: ";

inline void log_loop_failure(std::string_view what) {
    log_failure(server_failure_prefix, what);
}

inline std::int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace platform

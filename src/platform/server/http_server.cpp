// The server: its loops and threads set going, the listener opened and run until it fails.
#include "platform/server/http_server.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/base/event_loop.hpp"
#include "platform/base/held_memory.hpp"
#include "platform/base/output.hpp"
#include "platform/server/listener.hpp"
#include "platform/server/room_making.hpp"
#include "platform/server/server_core.hpp"
#include "platform/server/session.hpp"

namespace platform {

HttpServer::HttpServer(std::string address, ServeMux mux, std::function<void()> make_thread_state)
    : address_(std::move(address)),
      make_thread_state_(std::move(make_thread_state)),
      core_(std::make_shared<ServerCore>(std::move(mux))) {}

HttpServer::~HttpServer() {
    for (auto& loop : core_->loops) loop->stop();
}

namespace {

// The cores this process may run on, as taskset or a cpuset leaves them: one loop per core.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Connections that may be open at once: the soft descriptor limit, less a reserve for the
// exchanges' sockets, the store, the page and the process's own descriptors.
std::size_t connection_ceiling() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    const std::size_t soft = limit.rlim_cur;
    const std::size_t reserve = std::max<std::size_t>(64, soft / 8);
    return soft > reserve + 16 ? soft - reserve : 16;
}

// Once a second, the connections of a loop that have waited a second or more for their next
// request give their read buffers back (Session::release_idle_buffers). On the first loop, memory
// that stays short makes room too: pressure is otherwise seen only as bytes are counted, and a
// budget held by heads that barely grow, or by replies nobody reads, would count nothing more.
class IdleRelease {
public:
    IdleRelease(net::io_context& loop, bool watch_memory) : timer_(loop), watch_memory_(watch_memory) {
        arm();
    }

private:
    void arm() {
        timer_.expires_after(std::chrono::seconds(1));
        timer_.async_wait([this](const error_code& ec) {
            if (ec) return;
            Session::release_idle_buffers();
            // What this loop's connections gave back since its last pass reaches the budget.
            HeldMemoryBatch::flush();
            if (watch_memory_ && memory_held() > memory_budget - small_request_reserve)
                make_room_for_memory();
            arm();
        });
    }
    net::steady_timer timer_;
    bool watch_memory_;
};

}  // namespace

Error HttpServer::listen_and_serve() {
    const unsigned count = usable_cores();
    // Each loop is run by one thread, which alone starts and performs the I/O of its sockets: the
    // reactor's per-socket locks can go. Handlers posted from other threads (the accept loop, the
    // client's thread finishing a reply) still go through the locked queue. (Measured: 6 % more
    // POST /test per second than the default hint, bench/RESULTS.md.)
    for (unsigned i = 0; i < count; ++i)
        core_->loops.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));

    core_->ceiling = connection_ceiling();

    // The listener has a loop of its own, so accepting never waits behind a busy connection. Its
    // thread, this one, logs accept failures.
    make_log_thread_state();
    net::io_context accept_loop(1);
    Listener listener(accept_loop, core_);
    if (Error e = listener.open(address_)) return e;
    // Only a server that serves makes room for memory: one that could not listen leaves no
    // pointer to its core behind.
    serving_core.store(core_.get(), std::memory_order_relaxed);
    on_memory_pressure(&make_room_for_memory);

    std::vector<std::thread> threads;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& loop : core_->loops) {
        guards.push_back(net::make_work_guard(*loop));
        threads.emplace_back([this, &l = *loop] {
            // Console output of the handlers ready at one time leaves together, once they have run
            // and their replies have left.
            const auto end_pass = [&l] { Session::end_pass_later(l.get_executor()); };
            ThreadOutputBatch batch(end_pass);
            // The memory its connections hold reaches the budget's count once a pass, too.
            HeldMemoryBatch counts(end_pass);
            SessionList sessions;
            loop_sessions = &sessions;
            make_log_thread_state();
            Session::make_thread_state();
            if (make_thread_state_) make_thread_state_();
            IdleRelease idle_release(l, &l == core_->loops.front().get());
            run_loop(l, server_failure_prefix);
        });
    }
    // The accept loop runs out of work only when accepting could not be set going again after a
    // failure: it is tried again shortly, until listening fails for good.
    for (;;) {
        try {
            if (!listener.accepting()) listener.accept();
        } catch (const std::exception& e) {
            log_loop_failure(e.what());
        }
        run_loop(accept_loop, server_failure_prefix);
        if (listener.failure) break;
        accept_loop.restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    for (auto& loop : core_->loops) loop->stop();
    for (auto& t : threads) t.join();
    on_memory_pressure(nullptr);
    serving_core.store(nullptr, std::memory_order_relaxed);
    return listener.failure ? listener.failure : Error("http: Server closed");
}

}  // namespace platform

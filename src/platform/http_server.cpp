#include "platform/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>

#include "platform/event_loop.hpp"
#include "platform/http_date.hpp"
#include "platform/http_wire.hpp"
#include "platform/output.hpp"

namespace platform {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// ---- Shared state of a running server ---------------------------------------------------------

namespace {

class Session;

// Why connections that make no progress are closed.
enum class RoomFor { descriptors, connections, memory };

// Links a session into the list of its loop's sessions, which only that loop's thread touches.
using SessionHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using SessionList = boost::intrusive::list<Session, boost::intrusive::constant_time_size<false>>;

}  // namespace

struct HttpServer::Core {
    explicit Core(Handler h) : handler(std::move(h)) {}

    Handler handler;
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::size_t next_loop = 0;

    // Connections open at once, and how many may be before the longest idle are closed for new
    // ones: descriptors are kept in reserve for the exchanges, the store and the page.
    std::atomic<std::size_t> open{0};
    std::size_t ceiling = 0;
    std::atomic<bool> making_room{false};
    std::atomic<std::int64_t> last_room_ns{0};

    net::io_context& pick_loop() {
        auto& loop = *loops[next_loop];
        next_loop = (next_loop + 1) % loops.size();
        return loop;
    }

    // Closes connections that make no progress on every loop, the longest idle first, in one round
    // at a time; `per_loop` connections on each, or as many as free `bytes_per_loop` of memory.
    void make_room(RoomFor why, std::size_t per_loop, std::size_t bytes_per_loop);
};

namespace {

// Bytes each read asks for. A typical request fits one read; a connection waiting for its next
// request holds no more than this. The scheme that read into a per-thread 64 KiB buffer after a
// full read bought no instructions or system calls on POST /test (bench/RESULTS.md).
constexpr std::size_t read_size = 2048;

// How long a connection closed before the end of a request is read from before it is closed.
constexpr auto linger_time = std::chrono::seconds(2);

// What a connection waiting for its reply reads ahead of its next request, at most: past it the
// connection reads nothing until the reply is sent, and sees the client leave only then.
constexpr std::size_t read_ahead_while_waiting = 64 * 1024;

// Open connections past which the memory they left behind is handed back once they are gone.
FloodGauge open_connections{1000};

constexpr std::string_view failure_prefix = "http: serving goes on after a failure: ";

void log_loop_failure(std::string_view what) {
    log_failure(failure_prefix, what);
}

std::int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// The sessions of the loop this thread runs; made by the thread before it serves.
thread_local SessionList* loop_sessions = nullptr;

// One connection: read a request, hand it to the handler, write the reply, and loop while the
// connection is kept alive.
class Session : public std::enable_shared_from_this<Session>, public SessionHook {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Core> core)
        : socket_(std::move(socket)), core_(std::move(core)) {}

    void start() {
        if (loop_sessions != nullptr) loop_sessions->push_back(*this);
        last_progress_ = now_ns();
        error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        if (!ec) {
            const auto address = peer.address();
            const auto shown =
                address.is_v6() && address.to_v6().is_v4_mapped()
                    ? net::ip::address(net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()))
                    : address;
            remote_ = shown.is_v6() ? "[" + shown.to_string() + "]" : shown.to_string();
            remote_ += ":" + std::to_string(peer.port());
        }
        set_keep_alive();
        read_request();
    }

    // Makes the calling loop thread's state before it serves: glibc ends the process when it
    // cannot record the destructor of a thread's variable on its first use, as it may not once
    // memory runs short.
    static void make_thread_state() {
        pending_replies().reserve(16);
        (void)http_date_now();
    }

    // Closes up to `count` connections of this loop that make no progress, or as many as free
    // `bytes`: those idle between requests for a second or more first, then the others, stalled in
    // a head or a body or idle a moment, the longest without progress first (a client that keeps
    // sending requests is idle for moments only, and goes last). A connection whose reply is under
    // way or whose exchange is pending is never closed, nor one that made progress in the last
    // `stalled_ns`.
    // Gives the number closed.
    static std::size_t close_stalled(std::size_t count, std::size_t bytes, std::int64_t stalled_ns) {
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
            const bool idle = s.stage_ == Stage::closing ||
                              (s.stage_ == Stage::request && s.in_.size() == 0 && !s.reader_.in_body());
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

private:
    // Whether the last reply still waits in the socket for the client to take it: closing now
    // could lose it.
    bool reply_unsent() {
        int unsent = 0;
        return ::ioctl(socket_.native_handle(), TIOCOUTQ, &unsent) == 0 && unsent > 0;
    }

    enum class Stage {
        request,   // reading a request
        waiting,   // its handler replies later: the connection is watched for the client leaving
        replying,  // the reply is being written
        closing,   // a reply before closing is sent: what still comes is read and dropped
    };

    // ---- Reading ------------------------------------------------------------------------------

    // Input not yet used.
    std::string_view unread() const {
        const auto data = in_.data();
        return std::string_view(static_cast<const char*>(data.data()), data.size());
    }

    void consume(std::size_t n) { in_.consume(n); }

    // Reads what the socket has into the connection's buffer, read_size bytes at most, unless a
    // read is under way; what it read is handled as the stage the connection is then in says.
    void read_some() {
        if (read_under_way_) return;
        read_under_way_ = true;
        socket_.async_read_some(in_.prepare(read_size),
                                [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                    self->read_under_way_ = false;
                                    self->on_read(ec, n);
                                });
    }

    void on_read(const error_code& ec, std::size_t n) {
        if (ec || n == 0) {
            input_ended_ = true;
        } else {
            last_progress_ = now_ns();
            if (stage_ == Stage::closing) {
                in_.clear();
                return read_some();
            }
            in_.commit(n);
            if (!count_buffer()) return;
        }
        switch (stage_) {
            case Stage::request: return input_ended_ ? close() : read_request();
            case Stage::waiting:
                // The client left while its reply was pending: nothing waits for the reply now.
                if (input_ended_) return close();
                if (in_.size() < read_ahead_while_waiting) read_some();
                return;
            case Stage::replying: return;  // what came waits until the reply is written
            case Stage::closing: return close();
        }
    }

    // False (and the connection answered 503) when the buffer's growth would pass the budget.
    bool count_buffer() {
        const std::size_t counted = buffer_held_.held();
        if (in_.capacity() <= counted) return true;
        if (!buffer_held_.add(in_.capacity() - counted)) {
            in_ = boost::beast::flat_buffer();
            buffer_held_.release();
            reader_.request_done();
            reply_and_close(over_budget_reply());
            return false;
        }
        return true;
    }

    // Read requests: the reader says how much input it used and what the connection does next.
    void read_request() {
        stage_ = Stage::request;
        std::size_t used = 0;
        const RequestReader::Step step = reader_.next(unread(), used);
        consume(used);
        switch (step) {
            case RequestReader::Step::need_more: return input_ended_ ? close() : read_some();
            case RequestReader::Step::send_continue:
                out_ = continue_reply;
                return net::async_write(socket_, net::buffer(out_),
                                        [self = shared_from_this()](const error_code& ec, std::size_t) {
                                            if (ec) return self->close();
                                            self->last_progress_ = now_ns();
                                            self->read_request();
                                        });
            case RequestReader::Step::ready: return dispatch();
            case RequestReader::Step::reject: return reply_and_close(reader_.rejection());
        }
    }

    // ---- Serving ------------------------------------------------------------------------------

    void dispatch() {
        Request request = reader_.take();
        request.remote_address = remote_;
        stage_ = Stage::replying;
        served_.emplace(std::move(request), reader_.keep_alive(),
                        [this] { return LaterReply(std::make_shared<Resumption>(shared_from_this())); });
        proceed(served_->serve(core_->handler));
    }

    void proceed(ServedRequest::Next next) {
        switch (next) {
            case ServedRequest::Next::send: return queue_reply(served_->reply(), served_->close_after());
            case ServedRequest::Next::wait:
                stage_ = Stage::waiting;
                return read_some();  // to see the client leave
            case ServedRequest::Next::close: return close();
        }
    }

    // Where a reply finished later comes back: the completion is posted to the session's loop,
    // and runs there with the session's request and writer.
    struct Resumption : LaterReply::Connection {
        explicit Resumption(std::shared_ptr<Session> s) : session(std::move(s)) {}
        void resume(LaterReply::Finish finish) override {
            auto s = std::move(session);
            if (!s) return;
            try {
                auto executor = s->socket_.get_executor();
                net::post(executor, [s = std::move(s), finish = std::move(finish)] { s->resume(finish); });
            } catch (...) {
                // Nothing to post with: the connection ends without its reply when the session goes.
            }
        }
        // Called by the handler on the session's loop, before the reply can be finished.
        void on_abandon(std::function<void()> abandon) override {
            if (session) session->abandon_ = std::move(abandon);
        }
        std::shared_ptr<Session> session;
    };

    void resume(const LaterReply::Finish& finish) {
        abandon_ = nullptr;
        if (!socket_.is_open()) return;  // closed meanwhile
        stage_ = Stage::replying;
        proceed(served_->resume(finish));
    }

    void queue_reply(FramedReply& reply, bool close_after) {
        // The reply is held until it is written: counted with what its request holds.
        if (!reader_.held().add(reply.size())) {
            served_.reset();
            reader_.request_done();
            return reply_and_close(over_budget_reply());
        }
        out_ = std::move(reply.bytes);
        out_body_ = std::move(reply.body);
        out_tail_ = reply.tail;
        close_after_ = close_after;
        // The replies a loop frames while it goes through the connections that were ready leave
        // together once it has gone through them: a client with several connections then finds
        // its replies arriving back to back, and is woken once for them rather than once each
        // (measured: 4.5 % more POST /test per second, bench/RESULTS.md).
        auto& pending = pending_replies();
        if (pending.empty()) net::post(socket_.get_executor(), [] { send_pending_replies(); });
        pending.push_back(shared_from_this());
    }

    // The sessions whose replies wait to be sent, one list per loop thread.
    static std::vector<std::shared_ptr<Session>>& pending_replies() {
        thread_local std::vector<std::shared_ptr<Session>> pending;
        return pending;
    }

    static void send_pending_replies() {
        // A send never completes from within async_write, so nothing joins the list meanwhile.
        auto& pending = pending_replies();
        for (const auto& session : pending) {
            try {
                session->send_reply();
            } catch (const std::exception& e) {  // ends that connection only
                log_loop_failure(e.what());
                session->close();
            }
        }
        pending.clear();
    }

    void send_reply() {
        const std::array<net::const_buffer, 3> pieces{net::buffer(out_), net::buffer(out_body_),
                                                      net::buffer(out_tail_)};
        net::async_write(socket_, pieces, [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->written(ec);
        });
    }

    void written(const error_code& ec) {
        served_.reset();
        reader_.request_done();
        // A large request's buffer is not kept for the next one: an idle connection holds little.
        if (in_.capacity() > 2 * read_size && !read_under_way_) {
            in_.shrink_to_fit();
            buffer_held_.remove(buffer_held_.held() - std::min(buffer_held_.held(), in_.capacity()));
        }
        if (ec) return close();
        last_progress_ = now_ns();
        if (close_after_) return reader_.body_left_unread() ? linger_and_close() : close();
        std::string().swap(out_);  // each reply is framed anew: an idle connection keeps none
        std::string().swap(out_body_);
        read_request();
    }

    // For a request refused before its end: the client may still be sending it.
    void reply_and_close(std::string reply) {
        stage_ = Stage::replying;
        out_ = std::move(reply);
        net::async_write(socket_, net::buffer(out_),
                         [self = shared_from_this()](const error_code& ec, std::size_t) {
                             if (ec) return self->close();
                             self->linger_and_close();
                         });
    }

    // Closing while the client's bytes are still arriving would reset the connection, and the
    // reset can destroy the reply before the client reads it. So the sending side is shut first,
    // and what still comes is read and dropped until the client closes, or for a short while.
    void linger_and_close() {
        std::string().swap(out_);
        std::string().swap(out_body_);
        stage_ = Stage::closing;
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec || input_ended_) return close();
        linger_.emplace(socket_.get_executor());
        linger_->expires_after(linger_time);
        linger_->async_wait([self = shared_from_this()](const error_code& wait_ec) {
            if (!wait_ec) self->close();
        });
        in_.clear();
        read_some();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        if (is_linked()) unlink();
        if (abandon_) std::exchange(abandon_, nullptr)();
        if (linger_) linger_->cancel();
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        socket_.close(ec);
        const std::size_t left = core_->open.fetch_sub(1, std::memory_order_relaxed) - 1;
        open_connections.fell_to(left);
    }

    // Probes that find a vanished peer, and replies sent without waiting for more to send. Their
    // failures are ignored: the connection is served without them, only less well.
    void set_keep_alive() {
        const int fd = socket_.native_handle();
        const int on = 1, period = 15;
        (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    tcp::socket socket_;
    std::shared_ptr<HttpServer::Core> core_;
    std::string remote_;
    boost::beast::flat_buffer in_;  // received and not yet used
    HeldMemory buffer_held_;        // in_'s capacity
    RequestReader reader_;
    std::optional<ServedRequest> served_;
    std::string out_;
    std::string out_body_;       // a large reply's body, sent after out_
    std::string_view out_tail_;  // and what ends it
    Stage stage_ = Stage::request;
    bool close_after_ = false;
    bool read_under_way_ = false;
    bool input_ended_ = false;  // the client closed its side, or the connection failed
    bool closed_ = false;
    std::int64_t last_progress_ = 0;  // when bytes last came or went
    std::function<void()> abandon_;   // ends the pending work of a reply finished later
    std::optional<net::steady_timer> linger_;
};

}  // namespace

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
        RoomFor why;
        std::atomic<std::size_t> loops_left;
        std::atomic<std::size_t> closed{0};
        HttpServer::Core* core;
        // A constructor of its own: clang 14, which builds the fuzzers, cannot make an aggregate
        // from parentheses.
        Round(RoomFor for_what, std::size_t loop_count, HttpServer::Core* owner)
            : why(for_what), loops_left(loop_count), core(owner) {}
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

namespace {

// The server whose connections make room when memory runs short; set while it serves.
std::atomic<HttpServer::Core*> serving_core{nullptr};

void make_room_for_memory() {
    HttpServer::Core* core = serving_core.load(std::memory_order_relaxed);
    if (core == nullptr) return;
    // Down to below the reserve, with some slack so that the next requests fit.
    const std::size_t target = memory_budget - 2 * small_request_reserve;
    const std::size_t held = memory_held();
    if (held <= target) return;
    core->make_room(RoomFor::memory, 0, (held - target) / core->loops.size() + 1);
}

// ---- Listening --------------------------------------------------------------------------------

bool temporary_accept_error(const error_code& ec) {
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case EPERM:
        case ETIMEDOUT: return true;
        default: return false;
    }
}

class Listener {
public:
    Listener(net::io_context& loop, std::shared_ptr<HttpServer::Core> core)
        : loop_(loop), acceptor_(loop), retry_(loop), core_(std::move(core)) {}

    // Opens, binds and listens; the error reads like "listen tcp :8080: bind: address already in use".
    Error open(const std::string& address) {
        const auto colon = address.rfind(':');
        const auto prefix = "listen tcp " + address + ": ";
        if (colon == std::string::npos) return Error(prefix + "missing port in address");
        const std::string host = address.substr(0, colon);
        const std::string_view digits = std::string_view(address).substr(colon + 1);
        unsigned short port = 0;
        const auto [end, bad] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (bad != std::errc() || end != digits.data() + digits.size() || digits.empty())
            return Error(prefix + "invalid port");
        error_code ec;
        std::vector<tcp::endpoint> candidates;
        if (host.empty()) {
            candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
        } else {
            const auto ip = net::ip::make_address(host, ec);
            if (ec) return Error(prefix + lowercase_first(ec.message()));
            candidates = {tcp::endpoint(ip, port)};
        }
        Error last;
        for (const auto& ep : candidates) {
            acceptor_.open(ep.protocol(), ec);
            if (ec) {
                last = Error(prefix + "socket: " + lowercase_first(ec.message()));
                continue;
            }
            // An IPv6 socket that cannot take IPv4 too is given up for the IPv4 one; without
            // reuse_address a restart could not bind while the last run's connections linger.
            if (ep.protocol() == tcp::v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
            if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
            if (ec) {
                last = Error(prefix + "setsockopt: " + lowercase_first(ec.message()));
                acceptor_.close(ec);
                continue;
            }
            acceptor_.bind(ep, ec);
            if (ec) {
                last = Error(prefix + "bind: " + lowercase_first(ec.message()));
                acceptor_.close(ec);
                if (last.message().find("in use") != std::string::npos) return last;
                continue;
            }
            acceptor_.listen(net::socket_base::max_listen_connections, ec);
            if (ec) {
                last = Error(prefix + "listen: " + lowercase_first(ec.message()));
                acceptor_.close(ec);
                continue;
            }
            label_ = (ep.protocol() == tcp::v6() ? "[::]:" : "0.0.0.0:") + std::to_string(port);
            if (!host.empty()) label_ = address;
            return {};
        }
        return last;
    }

    // Accepts the next connection. Whatever a new connection fails on (memory, say) ends that
    // connection only.
    void accept() {
        acceptor_.async_accept(core_->pick_loop(), [this](const error_code& ec, tcp::socket socket) {
            accepting_ = false;
            if (ec) return accept_failed(ec);
            delay_ = std::chrono::milliseconds(0);
            const std::size_t open = core_->open.fetch_add(1, std::memory_order_relaxed) + 1;
            open_connections.rose_to(open);
            try {
                auto executor = socket.get_executor();
                net::post(executor,
                          [s = std::make_shared<Session>(std::move(socket), core_)] { s->start(); });
            } catch (const std::exception& e) {
                core_->open.fetch_sub(1, std::memory_order_relaxed);
                log_loop_failure(e.what());
            }
            // Past the ceiling, the longest idle make room down to a sixteenth below it, so that
            // rounds stay rare while connections keep coming.
            if (open > core_->ceiling)
                core_->make_room(RoomFor::connections,
                                 (open - core_->ceiling + core_->ceiling / 16) / core_->loops.size() + 1, 0);
            accept();
        });
        accepting_ = true;
    }

    // Whether an accept or its retry is under way.
    bool accepting() const { return accepting_ || retrying_; }

    Error failure;

private:
    // Temporary failures (out of file descriptors, a connection aborted before it was taken) are
    // waited out, as long-running servers do; anything else ends serving.
    void accept_failed(const error_code& ec) {
        if (!temporary_accept_error(ec)) {
            failure = Error("accept tcp " + label_ + ": accept4: " + lowercase_first(ec.message()));
            loop_.stop();
            return;
        }
        if (ec.value() == EMFILE || ec.value() == ENFILE) {
            const std::size_t open = core_->open.load(std::memory_order_relaxed);
            core_->make_room(RoomFor::descriptors, (open / 16) / core_->loops.size() + 1, 0);
        }
        delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(delay_ * 2, std::chrono::milliseconds(1000));
        log("http: Accept error: accept tcp " + label_ + ": accept4: " + lowercase_first(ec.message()) +
            "; retrying in " + std::to_string(delay_.count()) + "ms");
        retry_.expires_after(delay_);
        retrying_ = true;
        retry_.async_wait([this](const error_code& wait_ec) {
            retrying_ = false;
            if (!wait_ec) accept();
        });
    }

    net::io_context& loop_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    std::shared_ptr<HttpServer::Core> core_;
    std::string label_;
    std::chrono::milliseconds delay_{0};
    bool accepting_ = false;
    bool retrying_ = false;
};

}  // namespace

HttpServer::HttpServer(std::string address, Handler handler)
    : address_(std::move(address)), core_(std::make_shared<Core>(std::move(handler))) {}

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
    serving_core.store(core_.get(), std::memory_order_relaxed);
    on_memory_pressure(&make_room_for_memory);

    // The listener has a loop of its own, so accepting never waits behind a busy connection.
    net::io_context accept_loop(1);
    Listener listener(accept_loop, core_);
    if (Error e = listener.open(address_)) return e;

    std::vector<std::thread> threads;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& loop : core_->loops) {
        guards.push_back(net::make_work_guard(*loop));
        threads.emplace_back([&l = *loop] {
            // Console output of the handlers ready at one time leaves together, once they have run.
            ThreadOutputBatch batch([&l] { net::post(l, [] { ThreadOutputBatch::flush(); }); });
            SessionList sessions;
            loop_sessions = &sessions;
            Session::make_thread_state();
            run_loop(l, failure_prefix);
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
        run_loop(accept_loop, failure_prefix);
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

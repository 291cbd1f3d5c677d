#include "platform/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/event_loop.hpp"
#include "platform/http_date.hpp"
#include "platform/http_wire.hpp"
#include "platform/output.hpp"

namespace platform {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// ---- Shared state of a running server ---------------------------------------------------------

struct HttpServer::Core {
    explicit Core(Handler h) : handler(std::move(h)) {}

    Handler handler;
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::size_t next_loop = 0;

    net::io_context& pick_loop() {
        auto& loop = *loops[next_loop];
        next_loop = (next_loop + 1) % loops.size();
        return loop;
    }
};

namespace {

// Bytes each read asks for. A typical request fits one read; a connection waiting for its next
// request holds no more than this. The scheme that read into a per-thread 64 KiB buffer after a
// full read bought no instructions or system calls on POST /test (bench/RESULTS.md).
constexpr std::size_t read_size = 2048;

// How long a connection closed before the end of a request is read from before it is closed.
constexpr auto linger_time = std::chrono::seconds(2);

constexpr std::string_view failure_prefix = "http: serving goes on after a failure: ";

void log_loop_failure(std::string_view what) {
    log_failure(failure_prefix, what);
}

// One connection: read a request, hand it to the handler, write the reply, and loop while the
// connection is kept alive.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Core> core)
        : socket_(std::move(socket)), core_(std::move(core)) {}

    void start() {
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

private:
    // ---- Reading ------------------------------------------------------------------------------

    // Input not yet used.
    std::string_view unread() const {
        const auto data = in_.data();
        return std::string_view(static_cast<const char*>(data.data()), data.size());
    }

    void consume(std::size_t n) { in_.consume(n); }

    // Reads what the socket has into the connection's buffer, read_size bytes at most, then
    // counts what the buffer grew by against the memory budget.
    template <class Next>
    void read_more(Next next) {
        socket_.async_read_some(in_.prepare(read_size), [self = shared_from_this(), next](
                                                            const error_code& ec, std::size_t n) mutable {
            if (ec || n == 0) return self->close();
            self->in_.commit(n);
            if (!self->count_buffer()) return;
            next();
        });
    }

    // False (and the connection answered 503) when the buffer's growth would pass the budget.
    bool count_buffer() {
        if (in_.capacity() <= in_counted_) return true;
        if (!reader_.held().add(in_.capacity() - in_counted_)) {
            in_ = boost::beast::flat_buffer();
            in_counted_ = 0;
            reader_.request_done();
            reply_and_close(over_budget_reply());
            return false;
        }
        in_counted_ = in_.capacity();
        return true;
    }

    // Read requests: the reader says how much input it used and what the connection does next.
    void read_request() {
        std::size_t used = 0;
        const RequestReader::Step step = reader_.next(unread(), used);
        consume(used);
        switch (step) {
            case RequestReader::Step::need_more: return read_more([this] { read_request(); });
            case RequestReader::Step::send_continue:
                out_ = continue_reply;
                return net::async_write(socket_, net::buffer(out_),
                                        [self = shared_from_this()](const error_code& ec, std::size_t) {
                                            if (ec) return self->close();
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
        served_.emplace(std::move(request), reader_.keep_alive(),
                        [this] { return LaterReply(std::make_shared<Resumption>(shared_from_this())); });
        proceed(served_->serve(core_->handler));
    }

    void proceed(ServedRequest::Next next) {
        switch (next) {
            case ServedRequest::Next::send: return queue_reply(served_->reply(), served_->close_after());
            case ServedRequest::Next::wait: return;  // the session waits for resume()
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
        std::shared_ptr<Session> session;
    };

    void resume(const LaterReply::Finish& finish) {
        if (!socket_.is_open()) return;  // closed meanwhile
        proceed(served_->resume(finish));
    }

    void queue_reply(std::string& reply, bool close_after) {
        out_ = std::move(reply);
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
        net::async_write(
            socket_, net::buffer(out_),
            [self = shared_from_this()](const error_code& ec, std::size_t) { self->written(ec); });
    }

    void written(const error_code& ec) {
        served_.reset();
        reader_.request_done();
        // A large request's buffer is not kept for the next one: an idle connection holds little.
        if (in_.capacity() > 2 * read_size) in_.shrink_to_fit();
        in_counted_ = 0;
        if (ec) return close();
        if (close_after_) return reader_.body_left_unread() ? linger_and_close() : close();
        std::string().swap(out_);  // each reply is framed anew: an idle connection keeps none
        read_request();
    }

    // For a request refused before its end: the client may still be sending it.
    void reply_and_close(std::string reply) {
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
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        linger_.emplace(socket_.get_executor());
        linger_->expires_after(linger_time);
        linger_->async_wait([self = shared_from_this()](const error_code& wait_ec) {
            if (!wait_ec) self->close();
        });
        discard();
    }

    void discard() {
        in_.clear();
        socket_.async_read_some(in_.prepare(read_size),
                                [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                    if (ec || n == 0) {
                                        self->linger_->cancel();
                                        return self->close();
                                    }
                                    self->discard();
                                });
    }

    void close() {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        socket_.close(ec);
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
    RequestReader reader_;
    std::optional<ServedRequest> served_;
    std::string out_;
    bool close_after_ = false;
    std::size_t in_counted_ = 0;  // capacity of in_ counted in the request's held memory
    std::optional<net::steady_timer> linger_;
};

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
            try {
                auto executor = socket.get_executor();
                net::post(executor,
                          [s = std::make_shared<Session>(std::move(socket), core_)] { s->start(); });
            } catch (const std::exception& e) {
                log_loop_failure(e.what());
            }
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

}  // namespace

Error HttpServer::listen_and_serve() {
    const unsigned count = usable_cores();
    // Each loop is run by one thread, which alone starts and performs the I/O of its sockets: the
    // reactor's per-socket locks can go. Handlers posted from other threads (the accept loop, the
    // client's thread finishing a reply) still go through the locked queue. (Measured: 6 % more
    // POST /test per second than the default hint, bench/RESULTS.md.)
    for (unsigned i = 0; i < count; ++i)
        core_->loops.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));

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
    return listener.failure ? listener.failure : Error("http: Server closed");
}

}  // namespace platform

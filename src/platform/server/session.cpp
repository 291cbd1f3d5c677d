// One connection of the server: read a request, dispatch it, queue the reply, send it, read again.
#include "platform/server/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/base/output.hpp"
#include "platform/server/refusal_replies.hpp"
#include "platform/server/reply_framing.hpp"

namespace platform {

namespace {

// Bytes each read asks for. A typical request fits one read; a connection waiting for its next
// request holds no more than this. The scheme that read into a per-thread 64 KiB buffer after a
// full read bought no instructions or system calls on POST /test (bench/RESULTS.md).
constexpr std::size_t read_size = 2048;

// How long a connection closed before the end of a request is read from before it is closed.
constexpr auto linger_time = std::chrono::seconds(2);

// How long a connection waits for its next request before it gives its read buffer back.
constexpr std::int64_t idle_release_ns = 1'000'000'000;

// A reply's room up to this is kept for the next reply the loop thread frames.
constexpr std::size_t max_kept_reply = 4096;
// And this many of the served requests and reply rooms a loop thread keeps spare: more than the
// replies one pass over the ready connections frames, as a rule.
constexpr std::size_t max_spare = 32;

// What a connection waiting for its reply reads ahead of its next request, at most: past it the
// connection reads nothing until the reply is sent, but still sees the client leave.
constexpr std::size_t read_ahead_while_waiting = 64 * 1024;

}  // namespace

void Session::start() {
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
    error_code nb;
    socket_.non_blocking(true, nb);  // a read after a wait must never block the loop
    if (nb) return close();
    read_request();
}

namespace {

// What a loop thread keeps between the requests it serves, for the next request of any of its
// connections: served requests, with the room their last reply's body and scratch text took, and
// the rooms of replies written. A connection holds none between its requests, so that an idle one
// costs no more for them, and a busy one finds them warm.
struct LoopRooms {
    std::vector<std::unique_ptr<ServedRequest>> served;
    std::vector<std::string> replies;
};

LoopRooms& loop_rooms() {
    thread_local LoopRooms rooms;
    return rooms;
}

}  // namespace

void Session::make_thread_state() {
    pending_replies().reserve(16);
    loop_rooms().served.reserve(max_spare);
    loop_rooms().replies.reserve(max_spare);
    (void)http_date_now();
    RequestReader::make_thread_state();
}

// ---- Reading --------------------------------------------------------------------------------

// Input not yet used.
std::string_view Session::unread() const {
    const auto data = in_.data();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
}

void Session::consume(std::size_t n) {
    in_.consume(n);
}

// Reads what the socket has into the connection's buffer, read_size bytes at most, unless a
// read is under way; what it read is handled as the stage the connection is then in says. A
// connection that has given its buffer back (release_idle_buffers) waits for its socket to be
// readable before it takes one again: the wait re-arms the socket in epoll, a system call a
// busy connection, reading into the buffer it keeps, does not make.
// Asio tries each read at once and waits for the socket only when that read finds nothing; it
// stops trying at once only after an end of stream, not after a short read. So the read that
// follows a reply finds nothing when the client's next request has not come yet (0.15 reads a
// POST /test at 64 connections, 0.01 at 512; about 220 ns each). A wait instead re-arms the
// socket in epoll, a system call on every request, so the read stays as it is.
void Session::read_some() {
    if (read_under_way_) return;
    read_under_way_ = true;
    if (in_.capacity() != 0) {
        socket_.async_read_some(
            in_.prepare(read_size), [self = shared_from_this()](const error_code& ec, std::size_t n) {
                self->read_under_way_ = false;
                if (std::exchange(self->releasing_buffer_, false) && ec == net::error::operation_aborted)
                    return self->release_buffer();
                self->on_read(ec, n);
            });
        return;
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        self->read_under_way_ = false;
        if (ec) return self->on_read(ec, 0);
        error_code read_ec;
        const std::size_t n = self->socket_.read_some(self->in_.prepare(read_size), read_ec);
        if (read_ec == net::error::would_block) return self->read_some();
        self->on_read(read_ec, n);
    });
}

// The read a release cancelled has ended without bytes: the buffer goes, and the connection waits.
void Session::release_buffer() {
    if (closed_) return;
    in_ = ReadBuffer();
    buffer_held_.release();
    read_some();
}

void Session::release_idle_buffers() {
    if (loop_sessions == nullptr) return;
    const std::int64_t idle_since = now_ns() - idle_release_ns;
    for (Session& s : *loop_sessions) {
        if (!s.waiting_for_request() || !s.read_under_way_ || s.releasing_buffer_ || s.in_.capacity() == 0 ||
            s.last_progress_ > idle_since)
            continue;
        error_code ec;
        s.socket_.cancel(ec);
        if (!ec) s.releasing_buffer_ = true;
    }
}

void Session::on_read(const error_code& ec, std::size_t n) {
    if (ec || n == 0) {
        input_ended_ = true;
    } else {
        last_progress_ = now_ns();
        progress_.received(n, last_progress_);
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
            if (in_.size() < read_ahead_while_waiting) return read_some();
            return watch_for_leaving();
        case Stage::replying: return;  // what came waits until the reply is written
        case Stage::closing: return close();
    }
}

// Past the read-ahead, what the client sends stays in the socket, and each wait for it to be
// readable ends as more comes: the client's end of stream or reset shows then beside the bytes
// not read, and the connection is closed as for any client that leaves while its reply is
// pending. The wait goes once the reply is ready (resume), and reading goes on as before.
void Session::watch_for_leaving() {
    if (client_left()) {
        input_ended_ = true;
        return close();
    }
    read_under_way_ = true;
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        self->read_under_way_ = false;
        self->watching_ = false;
        if (self->closed_) return;
        if (self->stage_ == Stage::waiting) {
            if (ec) return self->close();
            return self->watch_for_leaving();
        }
        if (self->stage_ == Stage::request) self->read_some();
    });
}

bool Session::client_left() {
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// False (and the connection answered 503) when the buffer's growth would pass the budget.
bool Session::count_buffer() {
    const std::size_t counted = buffer_held_.held();
    if (in_.capacity() <= counted) return true;
    if (!buffer_held_.add(in_.capacity() - counted)) {
        in_ = ReadBuffer();
        buffer_held_.release();
        reader_.request_done();
        reply_and_close(over_budget_reply());
        return false;
    }
    return true;
}

// Read requests: the reader says how much input it used and what the connection does next.
void Session::read_request() {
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

// ---- Serving --------------------------------------------------------------------------------

// A reply finished later comes back through its pending reply (reply_later.cpp), which posts the
// completion to the session's loop: it runs there with the session's request and reply.
void Session::post_completion(std::shared_ptr<Session> session, const net::any_io_executor& loop,
                              PendingReply::Finish finish) {
    try {
        net::post(loop, [s = std::move(session), finish = std::move(finish)] { s->resume(finish); });
    } catch (...) {
        // Nothing to post with: the connection ends without its reply when the session goes.
    }
}

void Session::dispatch() {
    Request request = reader_.take();
    request.remote_address = remote_;
    stage_ = Stage::replying;
    LoopRooms& rooms = loop_rooms();
    if (rooms.served.empty()) {
        served_ = std::make_unique<ServedRequest>(this);
    } else {
        served_ = std::move(rooms.served.back());
        rooms.served.pop_back();
    }
    std::string& room = served_->reply().bytes;
    if (!rooms.replies.empty() && room.capacity() < rooms.replies.back().capacity()) {
        room.swap(rooms.replies.back());
        rooms.replies.pop_back();
    }
    served_->start(std::move(request), reader_.keep_alive(), this);
    proceed(served_->serve([&mux = core_->mux](Response& w, Request& r) { mux.serve(w, r); }));
}

void Session::proceed(ServedRequest::Next next) {
    switch (next) {
        case ServedRequest::Next::send: return queue_reply(served_->reply(), served_->close_after());
        case ServedRequest::Next::wait:
            stage_ = Stage::waiting;
            return read_some();  // to see the client leave
        case ServedRequest::Next::close: return close();
    }
}

void Session::resume(const PendingReply::Finish& finish) {
    if (served_) served_->abandon() = nullptr;
    if (!socket_.is_open()) return;  // closed meanwhile
    if (watching_) {
        error_code ec;
        socket_.cancel(ec);  // the only operation under way: what waits in the socket is read next
    }
    stage_ = Stage::replying;
    proceed(served_->resume(finish));
}

namespace {
constinit thread_local bool pass_end_posted = false;
// Replies the loop thread has sent in its current pass and in its last one.
constinit thread_local std::size_t pass_replies = 0;
constinit thread_local std::size_t last_pass_replies = 0;
}  // namespace

void Session::queue_reply(FramedReply& reply, bool close_after) {
    // The reply is held until it is written, and counted so; its request goes now, and so does
    // what the request was counted for.
    if (!out_held_.add(reply.size())) {
        request_done();
        return reply_and_close(over_budget_reply());
    }
    out_.swap(reply.bytes);  // its room goes back to the loop once it is written
    out_body_ = std::move(reply.body);
    out_shared_ = std::move(reply.shared_body);
    out_chunked_ = !reply.tail.empty();  // framing gives no other tail than chunked_body_end
    close_after_ = close_after;
    request_done();  // what is sent is out_
    // The replies a loop frames while it goes through the connections that were ready leave
    // together once it has gone through them: a client with several connections then finds
    // its replies arriving back to back, and is woken once for them rather than once each
    // (measured: 4.5-8 % more POST /test per second, bench/RESULTS.md).
    end_pass_later(socket_.get_executor());
    // When the loop's last pass sent one reply at most, the first reply of this one leaves at
    // once: there is no burst to join, and holding it back would only cost its client the poll
    // before the pass's end (bench/RESULTS.md, quiet-reply).
    if (pass_replies == 0 && last_pass_replies <= 1) {
        ++pass_replies;
        return send_reply();
    }
    pending_replies().push_back(shared_from_this());
}

// The request and its reply object are done with: what the request holds goes, and the served
// request goes back to the loop for the next request.
void Session::request_done() {
    served_->finish();
    LoopRooms& rooms = loop_rooms();
    if (rooms.served.size() < max_spare) rooms.served.push_back(std::move(served_));
    served_.reset();
    reader_.request_done();
}

// The sessions whose replies wait to be sent, one list per loop thread.
std::vector<std::shared_ptr<Session>>& Session::pending_replies() {
    thread_local std::vector<std::shared_ptr<Session>> pending;
    return pending;
}

void Session::end_pass_later(const net::io_context::executor_type& loop) {
    if (pass_end_posted) return;
    pass_end_posted = true;
    net::post(loop, [] {
        pass_end_posted = false;
        pass_replies += pending_replies().size();
        last_pass_replies = std::exchange(pass_replies, 0);
        send_pending_replies();
        // The replies leave before the console output of the same pass is written.
        ThreadOutputBatch::flush();
        HeldMemoryBatch::flush();
    });
}

void Session::send_pending_replies() {
    // A send never completes from within async_write_some, so nothing joins the list meanwhile.
    auto& pending = pending_replies();
    for (const auto& session : pending) session->send_reply();
    pending.clear();
}

// A send that cannot be started ends its connection only.
void Session::send_reply() {
    out_written_ = 0;
    progress_.reply_queued();
    try {
        write_reply();
    } catch (const std::exception& e) {
        log_loop_failure(e.what());
        close();
    }
}

// Sends what is left of the reply. Written piece by piece, rather than by one composed write, so
// that a reply the client takes slowly shows the client taking it (connection_worth.hpp).
void Session::write_reply() {
    if (out_shared_ && out_shared_->file() >= 0) return write_reply_from_file();
    std::size_t skip = out_written_;
    std::array<net::const_buffer, 3> pieces{net::buffer(out_), net::buffer(out_body()),
                                            net::buffer(out_tail())};
    for (auto& piece : pieces) {
        const std::size_t cut = std::min(skip, piece.size());
        piece += cut;
        skip -= cut;
    }
    socket_.async_write_some(
        pieces, [self = shared_from_this()](const error_code& ec, std::size_t n) { self->wrote(ec, n); });
}

// A shared body with a file of its own goes from the file (sendfile), with its chunk's end when it
// has one: the kernel sends the file's pages as they are, where bytes handed to a socket are
// copied into buffers allocated for every reply (GET /index of our page: 40.3 -> 28.6 us of
// server CPU, 91,510 -> 137,425 req/s; bench/devices/page-file.patch). The head goes
// first, held back for the body (MSG_MORE). What went is handed to wrote() from the loop, as an
// asynchronous write's completion would be, and the rest is sent once the socket has room.
void Session::write_reply_from_file() {
    const int fd = socket_.native_handle();
    const std::size_t head = out_.size(), rest = out_shared_->bytes.size() + out_tail().size();
    std::size_t sent = 0;
    error_code ec;
    while (out_written_ + sent < head + rest) {
        const std::size_t at = out_written_ + sent;
        ssize_t n;
        if (at < head) {
            n = ::send(fd, out_.data() + at, head - at, MSG_NOSIGNAL | MSG_MORE);
        } else {
            off_t offset = static_cast<off_t>(at - head);
            n = ::sendfile(fd, out_shared_->file(), &offset, head + rest - at);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            ec = error_code(errno, boost::system::system_category());
        if (n == 0) ec = make_error_code(boost::system::errc::io_error);  // the file ended early
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (sent == 0 && !ec) {
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& wait_ec) {
            if (wait_ec) return self->written(wait_ec);
            self->write_reply_from_file();
        });
        return;
    }
    net::post(socket_.get_executor(), [self = shared_from_this(), ec, sent] { self->wrote(ec, sent); });
}

void Session::wrote(const error_code& ec, std::size_t n) {
    if (ec) return written(ec);
    const bool at_once = out_written_ == 0;
    out_written_ += n;
    const std::int64_t now = now_ns();
    last_progress_ = now;
    if (at_once) progress_.reply_seen(now);
    progress_.sent(n, now);
    if (out_written_ < out_.size() + out_body().size() + out_tail().size()) {
        look_at_send_queue(now);
        return write_reply();
    }
    progress_.reply_sent(now);
    if (!at_once) look_at_send_queue(now);
    written(ec);
}

// What the client took of what was handed to the kernel since the last look: the send queue
// says what it has not.
void Session::look_at_send_queue(std::int64_t now) {
    if (!progress_.untaken()) return;
    int unsent = 0;
    if (::ioctl(socket_.native_handle(), TIOCOUTQ, &unsent) != 0) return;
    progress_.looked(static_cast<std::uint64_t>(std::max(unsent, 0)), now);
}

void Session::written(const error_code& ec) {
    out_held_.release();
    // A large request's buffer is not kept for the next one: an idle connection holds little.
    if (in_.capacity() > 2 * read_size && !read_under_way_) {
        in_.shrink_to_fit();
        buffer_held_.remove(buffer_held_.held() - std::min(buffer_held_.held(), in_.capacity()));
    }
    if (ec) return close();
    if (close_after_) return reader_.body_left_unread() ? linger_and_close() : close();
    // The room of a small reply goes back to the loop to be framed into again.
    out_.clear();
    LoopRooms& rooms = loop_rooms();
    if (out_.capacity() <= max_kept_reply && rooms.replies.size() < max_spare)
        rooms.replies.push_back(std::move(out_));
    std::string().swap(out_);  // an idle connection keeps none
    std::string().swap(out_body_);
    out_shared_.reset();
    read_request();
}

// For a request refused before its end: the client may still be sending it.
void Session::reply_and_close(std::string reply) {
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
void Session::linger_and_close() {
    std::string().swap(out_);
    std::string().swap(out_body_);
    out_shared_.reset();
    stage_ = Stage::closing;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || input_ended_) return close();
    linger_ = std::make_unique<net::steady_timer>(socket_.get_executor());
    linger_->expires_after(linger_time);
    linger_->async_wait([self = shared_from_this()](const error_code& wait_ec) {
        if (!wait_ec) self->close();
    });
    in_.clear();
    read_some();
}

void Session::close() {
    if (closed_) return;
    closed_ = true;
    if (is_linked()) unlink();
    if (served_ && served_->abandon()) std::exchange(served_->abandon(), nullptr)();
    if (linger_) linger_->cancel();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
    const std::size_t left = core_->open.fetch_sub(1, std::memory_order_relaxed) - 1;
    open_connections.fell_to(left);
}

// Probes that find a vanished peer, and replies sent without waiting for more to send. Their
// failures are ignored: the connection is served without them, only less well.
void Session::set_keep_alive() {
    const int fd = socket_.native_handle();
    const int on = 1, period = 15;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace platform

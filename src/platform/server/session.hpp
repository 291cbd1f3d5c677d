// One connection of the server, read and served on its loop (internal to the server's files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "platform/base/held_memory.hpp"
#include "platform/base/shared_bytes.hpp"
#include "platform/server/connection_worth.hpp"
#include "platform/server/read_buffer.hpp"
#include "platform/server/request_reader.hpp"
#include "platform/server/request_serving.hpp"
#include "platform/server/server_core.hpp"

namespace platform {

class Session;

// A connection's socket, bound to its loop's own executor type rather than the type-erased one: the
// socket and every operation pending on it are smaller (40 and 96 bytes rather than 88 and 144 for
// the wait of an idle connection), and nothing dispatches through the erased executor.
using LoopSocket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

// Links a session into the list of its loop's sessions, which only that loop's thread touches.
using SessionHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using SessionList = boost::intrusive::list<Session, boost::intrusive::constant_time_size<false>>;

// The sessions of the loop this thread runs; made by the thread before it serves.
inline constinit thread_local SessionList* loop_sessions = nullptr;

// One connection: read a request, hand it to the handler, write the reply, and loop while the
// connection is kept alive.
class Session : public std::enable_shared_from_this<Session>, public SessionHook {
public:
    Session(LoopSocket socket, std::shared_ptr<ServerCore> core)
        : socket_(std::move(socket)), core_(std::move(core)), progress_(now_ns()) {}

    void start();

    // Makes the calling loop thread's state before it serves: glibc ends the process when it
    // cannot record the destructor of a thread's variable on its first use, as it may not once
    // memory runs short.
    static void make_thread_state();

    // Has the calling loop thread, once it has run the handlers ready now, send the replies they
    // framed and then hand over the console output they gathered. From the loop's own thread.
    static void end_pass_later(const net::io_context::executor_type& loop);

    // Has the connections of this loop that have waited a second or more for their next request
    // give their read buffers back, so that an idle connection holds none. Run once a second.
    static void release_idle_buffers();

    // A connection of this loop that may be closed to make room, with its worth (connection_worth.hpp).
    struct RoomCandidate {
        bool pending;  // its exchange is pending
        double worth;
        std::int64_t last_progress;
        std::size_t held;
        std::weak_ptr<Session> session;
    };
    // The connections of this loop that may be closed to make room for `why`. Defined with the
    // rounds that call them (room_making.cpp).
    static inline std::vector<RoomCandidate> room_candidates(RoomFor why);
    // Closes one of them, unless it is gone; true when it was closed.
    static inline bool close_for_room(const RoomCandidate& candidate);

private:
    enum class Stage {
        request,   // reading a request
        waiting,   // its handler replies later: the connection is watched for the client leaving
        replying,  // the reply is being written
        closing,   // a reply before closing is sent: what still comes is read and dropped
    };

    friend class PendingReply;
    friend class Response;
    // Runs `finish` on the session's loop, then goes on with the reply; an empty `finish` closes the
    // connection without a reply. From any thread.
    static void post_completion(std::shared_ptr<Session> session, const net::any_io_executor& loop,
                                PendingReply::Finish finish);
    // The loop the session runs on, which a pending reply posts its completion to.
    net::any_io_executor loop() { return socket_.get_executor(); }

    // The steps of a connection's life, defined in session.cpp, the one file that calls them:
    // `inline` leaves them as open to inlining there as the class's own definitions were.
    inline std::string_view unread() const;
    inline void consume(std::size_t n);
    inline void read_some();
    inline void on_read(const error_code& ec, std::size_t n);
    inline void release_buffer();
    inline bool count_buffer();
    inline void read_request();
    inline void dispatch();
    inline void proceed(ServedRequest::Next next);
    inline void resume(const PendingReply::Finish& finish);
    inline void queue_reply(FramedReply& reply, bool close_after);
    inline void request_done();
    static inline std::vector<std::shared_ptr<Session>>& pending_replies();
    static inline void send_pending_replies();
    inline void send_reply();
    inline void write_reply();
    inline void write_reply_from_file();
    std::string_view out_body() const {
        return out_shared_ ? std::string_view(out_shared_->bytes) : out_body_;
    }
    std::string_view out_tail() const { return out_chunked_ ? chunked_body_end : std::string_view(); }
    inline void wrote(const error_code& ec, std::size_t n);
    inline void written(const error_code& ec);
    inline void watch_for_leaving();
    inline bool client_left();
    inline void reply_and_close(std::string reply);
    inline void linger_and_close();
    inline void set_keep_alive();
    // Also called to make room.
    void close();
    // Between requests: the last reply is sent and nothing of the next request has come.
    bool waiting_for_request() const {
        return stage_ == Stage::request && in_.size() == 0 && !reader_.in_body();
    }
    // What the connection holds against the memory budget; with room_candidates, its one caller.
    inline std::size_t held();
    void look_at_send_queue(std::int64_t now);

    LoopSocket socket_;
    std::shared_ptr<ServerCore> core_;
    std::string remote_;
    ReadBuffer in_;           // received and not yet used
    HeldMemory buffer_held_;  // in_'s capacity
    RequestReader reader_;
    std::unique_ptr<ServedRequest> served_;  // the request being served and its reply
    std::string out_;
    std::string out_body_;   // a large reply's body, sent after out_
    SharedBody out_shared_;  // or the body it shares with other replies
    HeldMemory out_held_;    // the reply, from its framing until it is written
    std::size_t out_written_ = 0;
    Stage stage_ = Stage::request;
    bool close_after_ = false;
    bool out_chunked_ = false;  // the reply's body is chunked, and chunked_body_end ends it
    bool read_under_way_ = false;
    bool releasing_buffer_ = false;  // the read under way is cancelled to give the buffer back
    bool input_ended_ = false;       // the client closed its side, or the connection failed
    bool watching_ = false;          // past the read-ahead, waiting only to see the client leave
    bool closed_ = false;
    std::int64_t last_progress_ = 0;  // when bytes last came or went
    Progress progress_;               // what it moved lately, for room-making
    std::unique_ptr<net::steady_timer> linger_;
};

}  // namespace platform

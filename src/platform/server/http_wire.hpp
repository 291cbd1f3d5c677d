// The server side of HTTP/1.1 on the wire, apart from any socket: requests are read out of the
// bytes a connection has received, and replies are framed into the bytes it is to send. The
// server's sessions and the in-process replay both run on this, so they cannot drift apart.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/held_memory.hpp"
#include "platform/server/http.hpp"

namespace platform {

// Bytes allowed for a request line and its header fields, the blank line included.
inline constexpr std::size_t max_request_head = (1 << 20) + 4096;

// Bytes of body or chunk framing held while reading a body, beyond the request head.
inline constexpr std::size_t read_chunk = 64 * 1024;

// The interim reply to "Expect: 100-continue".
inline constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads one request after another from a connection's input. The caller keeps the bytes received
// and not yet used, passes them to next() and drops the `used` bytes it reports. The head must end
// within max_request_head bytes; the body goes to a form reader as it arrives and is not kept.
// What a request holds is counted in held(), where the caller counts its buffers too, until the
// caller says the request is done.
class RequestReader {
public:
    enum class Step {
        need_more,      // receive more bytes, then call next() again
        send_continue,  // write continue_reply, then call next() again
        ready,          // take() the complete request
        reject,         // write rejection() and close the connection
    };

    RequestReader();
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    Step next(std::string_view unread, std::size_t& used);

    // The request once next() said ready; the reader then starts on the next one.
    Request take();
    // Whether the connection may carry another request after the one taken.
    bool keep_alive() const { return keep_alive_; }
    // Whether the request taken left part of its body unread: its form was refused before the
    // body's end. The connection is then closed with a lingering read, so that the reply is not
    // lost to a reset.
    bool body_left_unread() const { return body_left_unread_; }
    // The reply to send before closing, once next() said reject.
    std::string rejection() { return std::move(rejection_); }

    // Whether a body is being read: the head is taken and the body not yet whole.
    bool in_body() const { return parser_ != nullptr; }
    // The memory the current request holds.
    HeldMemory& held() { return held_; }
    // The request taken has been answered: what it held is given back.
    void request_done() { held_.release(); }

private:
    struct Parser;

    Step parse_head(std::string_view unread, std::size_t head_size, std::size_t& used);
    Step read_body(std::string_view unread, std::size_t& used);
    Step finish();
    Step refuse_body();
    Step reject(std::string reply);

    HeldMemory held_;                 // outlives the parser, whose form reader counts into it
    std::unique_ptr<Parser> parser_;  // set from the end of the head to the end of the body
    std::optional<Request> request_;
    std::size_t scanned_ = 0;  // bytes of unread input already searched for the end of the head
    bool keep_alive_ = true;
    bool body_left_unread_ = false;
    std::string rejection_;
};

// The writer a handler gets on a connection: the reply is kept in memory and framed once the
// handler is done, or, when the handler asked to reply later, once its completion has run.
class ServerResponse : public RecordedResponse {
public:
    using Later = std::function<LaterReply()>;

    // `later` makes the LaterReply a handler asks for; it ties the reply to the connection.
    explicit ServerResponse(Later later) : later_(std::move(later)) {}

    LaterReply reply_later() override {
        deferred_ = true;
        return later_();
    }
    // The handler asked to reply later: the reply is not to be framed on its return.
    bool deferred() const { return deferred_; }

private:
    Later later_;
    bool deferred_ = false;
};

// The reply to a request that would take what requests hold past their memory budget.
std::string over_budget_reply();

// Runs handler code for request `r` from `remote`; a failure it does not handle is logged and
// gives false, and the caller then closes the connection without a reply. The failure line shows
// the target as r.console_target has it, and escapes the control bytes of the failure's text.
bool call_handler(const std::function<void()>& f, const Request& r, std::string_view remote);

// The bytes of a reply, or why it cannot be sent: `bytes`, then `body`, then `tail`. A large body
// is taken over from the writer rather than copied behind the head, so that a reply is held once.
struct FramedReply {
    std::string bytes;
    std::string body;
    std::string_view tail;  // ends a chunked body
    Error error;            // a header field holding CR or LF, or a Content-Length that is not the body's

    std::size_t size() const { return bytes.size() + body.size() + tail.size(); }
};

// Frames the reply `w` to request `r`, taking its body. `close` comes in true when the connection
// is not to be kept alive and goes out true when it must be closed after this reply.
FramedReply frame_reply(const Request& r, RecordedResponse& w, bool& close);

// One request on a connection, from the handler's call to its framed reply: the steps the
// server's sessions and the replay both take, apart from their I/O. It stays where it was made,
// since a reply finished later runs with its request and writer.
class ServedRequest {
public:
    enum class Next {
        send,   // write reply(), then close the connection when close_after()
        wait,   // the handler replies later: call resume() once the connection is handed it
        close,  // close the connection without a reply; the failure has been logged
    };

    // `keep_alive` says whether the connection may carry another request after this one.
    ServedRequest(Request request, bool keep_alive, ServerResponse::Later later);
    ServedRequest(const ServedRequest&) = delete;
    ServedRequest& operator=(const ServedRequest&) = delete;

    // Calls the handler.
    Next serve(const Handler& handler);
    // Runs the completion of a reply finished later; an empty one closes the connection.
    Next resume(const LaterReply::Finish& finish);

    const Request& request() const { return request_; }
    FramedReply& reply() { return reply_; }
    bool close_after() const { return close_; }

private:
    Next answered();

    Request request_;
    ServerResponse response_;
    bool close_;
    FramedReply reply_;
};

}  // namespace platform

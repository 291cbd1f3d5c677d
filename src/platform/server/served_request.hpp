// One request served on a connection, from the handler's call to its framed reply, apart from I/O.
#pragma once

#include <functional>
#include <utility>

#include "platform/server/http.hpp"
#include "platform/server/reply_framing.hpp"

namespace platform {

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

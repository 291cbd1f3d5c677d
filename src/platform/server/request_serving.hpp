// One request served on a connection, from the handler's call to its framed reply, apart from I/O:
// handler code run so that a failure it does not handle is logged, not thrown on.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/response.hpp"
#include "platform/server/reply_framing.hpp"

namespace platform {

// The failure line of handler code, or of a reply it left that cannot be sent.
void log_handler_failure(const Request& r, std::string_view remote, std::string_view what);

// Runs handler code for request `r` from `remote`; a failure it does not handle is logged and
// gives false, and the caller then closes the connection without a reply. The failure line shows
// the target as r.console_target has it, and escapes the control bytes of the failure's text.
template <class F>
bool call_handler(const F& f, const Request& r, std::string_view remote) {
    std::string what;
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown failure";
    }
    log_handler_failure(r, remote, what);
    return false;
}

// One request on a connection, from the handler's call to its framed reply: the steps the
// server's sessions and the replay both take, apart from their I/O. It stays with its connection
// until the reply is sent, since a reply finished later runs with its request and reply; then it
// may serve the next request of any connection (start), in the room the last reply took.
class ServedRequest {
public:
    enum class Next {
        send,   // write reply(), then close the connection when close_after()
        wait,   // the handler replies later: call resume() once the connection is handed it
        close,  // close the connection without a reply; the failure has been logged
    };

    // The replies are finished later on `session`'s connection, or on none when it is null.
    explicit ServedRequest(Session* session) : response_(session) {}
    ServedRequest(const ServedRequest&) = delete;
    ServedRequest& operator=(const ServedRequest&) = delete;

    // Calls `handler` with the request and its reply. A template, so that the server's own
    // handler, the multiplexer, is called directly.
    template <class H>
    Next serve(const H& handler) {
        if (!call_handler([&] { handler(response_, *request_); }, *request_, request_->remote_address))
            return Next::close;
        if (response_.deferred()) return Next::wait;
        return answered();
    }
    // Runs the completion of a reply finished later; an empty one closes the connection.
    Next resume(const PendingReply::Finish& finish);

    // Takes the next request, after finish(), on `session`'s connection (or on none). `keep_alive`
    // says whether the connection may carry another request after this one.
    void start(Request&& request, bool keep_alive, Session* session);
    // Once the reply is sent or handed over: what the request holds goes, the reply's room stays.
    void finish();

    // Between start() and finish().
    const Request& request() const { return *request_; }
    FramedReply& reply() { return reply_; }
    bool close_after() const { return close_; }
    // Ends the pending work of a reply finished later, should the connection close first. Kept
    // here rather than on the connection, which then holds nothing for it while idle.
    std::function<void()>& abandon() { return abandon_; }

private:
    Next answered();

    // Made by start() and gone at finish(), when its buffers go back to the thread's spares.
    std::optional<Request> request_;
    Response response_;
    bool close_;
    FramedReply reply_;
    std::function<void()> abandon_;
};

}  // namespace platform

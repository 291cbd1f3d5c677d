// One request served on a connection: the handler called, a reply finished later resumed, framing.
#include "platform/server/served_request.hpp"

#include "platform/server/handler_call.hpp"

namespace platform {

ServedRequest::ServedRequest(Request request, bool keep_alive, ServerResponse::Later later)
    : request_(std::move(request)), response_(std::move(later)), close_(!keep_alive) {}

ServedRequest::Next ServedRequest::serve(const Handler& handler) {
    if (!call_handler([&] { handler(response_, request_); }, request_, request_.remote_address))
        return Next::close;
    if (response_.deferred()) return Next::wait;
    return answered();
}

ServedRequest::Next ServedRequest::resume(const LaterReply::Finish& finish) {
    if (!finish) return Next::close;
    if (!call_handler([&] { finish(response_, request_); }, request_, request_.remote_address))
        return Next::close;
    return answered();
}

ServedRequest::Next ServedRequest::answered() {
    FramedReply framed = frame_reply(request_, response_, close_);
    if (framed.error) {
        log_failure(request_, request_.remote_address, framed.error.message());
        return Next::close;
    }
    reply_ = std::move(framed);
    return Next::send;
}

}  // namespace platform

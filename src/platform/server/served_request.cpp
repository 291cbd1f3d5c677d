// One request served on a connection: a reply finished later resumed, and the reply framed.
#include "platform/server/served_request.hpp"

namespace platform {

ServedRequest::Next ServedRequest::resume(const PendingReply::Finish& finish) {
    if (!finish) return Next::close;
    if (!call_handler([&] { finish(response_, request_); }, request_, request_.remote_address))
        return Next::close;
    return answered();
}

ServedRequest::Next ServedRequest::answered() {
    FramedReply framed = frame_reply(request_, response_, close_);
    if (framed.error) {
        log_handler_failure(request_, request_.remote_address, framed.error.message());
        return Next::close;
    }
    reply_ = std::move(framed);
    return Next::send;
}

}  // namespace platform

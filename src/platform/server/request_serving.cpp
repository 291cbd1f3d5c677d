// One request served on a connection: the failure line of its handler, a reply finished later
// resumed, and the reply framed.
#include "platform/server/request_serving.hpp"

#include "platform/base/output.hpp"
#include "platform/formats/console_text.hpp"

namespace platform {

void log_handler_failure(const Request& r, std::string_view remote, std::string_view what) {
    std::string line = "http: panic serving " + std::string(remote) + ": ";
    append_console_text(line, what);
    line += "\nhandler for ";
    append_console_text(line, r.method);
    line += ' ';
    if (r.console_target.empty()) {
        append_console_text(line, r.target);
    } else {
        line += r.console_target;
    }
    line += '\n';
    log(line);
}

ServedRequest::Next ServedRequest::resume(const PendingReply::Finish& finish) {
    if (!finish) return Next::close;
    if (!call_handler([&] { finish(response_, *request_); }, *request_, request_->remote_address))
        return Next::close;
    return answered();
}

ServedRequest::Next ServedRequest::answered() {
    frame_reply(*request_, response_, close_, reply_);
    if (reply_.error) {
        log_handler_failure(*request_, request_->remote_address, reply_.error.message());
        return Next::close;
    }
    return Next::send;
}

void ServedRequest::start(Request&& request, bool keep_alive, Session* session) {
    request_.emplace(std::move(request));
    close_ = !keep_alive;
    response_.session_ = session;
}

void ServedRequest::finish() {
    request_.reset();
    response_.reset();
    reply_.bytes.clear();  // normally handed to the connection already; else its room is kept
    reply_.body = std::string();
    reply_.shared_body.reset();
    reply_.tail = {};
    abandon_ = nullptr;
}

}  // namespace platform

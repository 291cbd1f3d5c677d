// The connection's side of a reply finished later: the pending reply made with the session and
// its loop, and its completion posted back there.
#include <utility>

#include "platform/http/pending_reply.hpp"
#include "platform/http/response.hpp"
#include "platform/server/session.hpp"

namespace platform {

PendingReply Response::reply_later() {
    deferred_ = true;
    if (!session_) return PendingReply();
    return PendingReply(session_->shared_from_this(), session_->loop());
}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
    if (this != &other) {
        if (session_) Session::post_completion(std::move(session_), loop_, {});
        session_ = std::move(other.session_);
        loop_ = std::move(other.loop_);
    }
    return *this;
}

PendingReply::~PendingReply() {
    if (session_) Session::post_completion(std::move(session_), loop_, {});
}

void PendingReply::finish(Finish finish) {
    if (!session_) return;
    Session::post_completion(std::move(session_), loop_,
                             finish ? std::move(finish) : Finish([](Response&, Request&) {}));
}

HandedOverReply PendingReply::hand_over(std::function<void()> abandon) && {
    if (session_ && session_->served_) session_->served_->abandon() = std::move(abandon);
    return HandedOverReply(std::move(*this));
}

}  // namespace platform

#include "support/test_response.hpp"

#include <mutex>

namespace platform {

// The completion a test reply was finished with, until the test runs it. Finished from any thread.
struct KeptCompletion : LaterReply::Connection {
    std::mutex mutex;
    LaterReply::Finish finish;
    bool resumed = false;

    void resume(LaterReply::Finish f) override {
        std::lock_guard lock(mutex);
        finish = std::move(f);
        resumed = true;
    }
};

LaterReply TestResponse::reply_later() {
    later_ = std::make_shared<KeptCompletion>();
    return LaterReply(later_);
}

bool TestResponse::finish_later(Request& r) {
    if (!later_) return false;
    LaterReply::Finish finish;
    {
        std::lock_guard lock(later_->mutex);
        if (!later_->resumed) return false;
        finish = std::move(later_->finish);
    }
    later_.reset();
    if (finish) finish(*this, r);
    return true;
}

}  // namespace platform

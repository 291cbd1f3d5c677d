// The reply writer of unit tests: a recorded reply whose completion, when the handler replies
// later, is kept until the test runs it.
#pragma once

#include <memory>

#include "platform/server/http.hpp"

namespace platform {

class TestResponse : public RecordedResponse {
public:
    LaterReply reply_later() override;
    // Runs the completion handed to finish(), if any, with this writer and `r`; false when none.
    bool finish_later(Request& r);

private:
    std::shared_ptr<struct KeptCompletion> later_;
};

}  // namespace platform

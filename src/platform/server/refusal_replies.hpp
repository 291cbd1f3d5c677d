// Refusals for requests the service never sees: the reader's rejections and the budget's 503.
#pragma once

#include <string>

namespace platform {

// 400 to a request that cannot be read.
std::string bad_request();
// 431 to a head past max_request_head.
std::string head_too_large();
// 501 to a Transfer-Encoding other than chunked alone.
std::string unsupported_encoding();
// The reply to a request that would take what requests hold past their memory budget.
std::string over_budget_reply();

}  // namespace platform

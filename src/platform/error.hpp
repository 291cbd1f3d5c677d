// An error value returned beside a result: empty when the operation succeeded.
#pragma once

#include <string>
#include <utility>

namespace platform {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

    explicit operator bool() const { return failed_; }
    const std::string& message() const { return message_; }

private:
    std::string message_;
    bool failed_ = false;
};

}  // namespace platform

// An error value returned beside a result: empty when the operation succeeded.
#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "platform/base/ascii.hpp"

namespace platform {

class [[nodiscard]] Error {
public:
    Error() = default;
    // `code` tells apart failures that the caller handles differently; 0 when nothing does.
    explicit Error(std::string message, int code = 0)
        : message_(std::move(message)), code_(code), failed_(true) {}

    explicit operator bool() const { return failed_; }
    const std::string& message() const { return message_; }
    int code() const { return code_; }

private:
    std::string message_;
    int code_ = 0;
    bool failed_ = false;
};

// An error text as the messages here are written: "address already in use" where the system says
// "Address already in use". A word in capitals (an acronym) keeps its case.
inline std::string lowercase_first(std::string text) {
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
        text[0] = to_lower_ascii(text[0]);
    return text;
}

// The operating system's text for the error number `err`, written that way.
inline std::string system_message(int err) {
    return lowercase_first(std::error_code(err, std::generic_category()).message());
}

}  // namespace platform

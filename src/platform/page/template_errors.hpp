// What ctemplate writes to std::cerr, captured per thread to become error messages.
#pragma once

#include <string>

namespace platform::page_detail {

// Collects what ctemplate writes to std::cerr on this thread while the object lives.
class CerrCapture {
public:
    CerrCapture();
    ~CerrCapture();
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;

    // ctemplate's lines without their "ERROR: Template : " prefixes, joined by "; ".
    std::string message() const;

private:
    std::string text_;
};

}  // namespace platform::page_detail

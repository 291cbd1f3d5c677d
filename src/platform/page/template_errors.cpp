// What ctemplate writes to std::cerr, captured per thread to become error messages.
#include "platform/page/template_errors.hpp"

#include <iostream>
#include <streambuf>
#include <string_view>

namespace platform::page_detail {

namespace {

// ctemplate tells what is wrong with a template only by writing it to std::cerr. This buffer
// stands in front of std::cerr's own: what a thread writes while it holds a CerrCapture goes into
// that capture, everything else passes through unchanged.
class CerrTap : public std::streambuf {
public:
    CerrTap() : original_(std::cerr.rdbuf(this)) {}
    ~CerrTap() override { std::cerr.rdbuf(original_); }
    CerrTap(const CerrTap&) = delete;
    CerrTap& operator=(const CerrTap&) = delete;

    static inline thread_local std::string* capture = nullptr;

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        if (capture) {
            capture->push_back(traits_type::to_char_type(ch));
            return ch;
        }
        return original_->sputc(traits_type::to_char_type(ch));
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (capture) {
            capture->append(s, static_cast<std::size_t>(n));
            return n;
        }
        return original_->sputn(s, n);
    }

    int sync() override { return capture ? 0 : original_->pubsync(); }

private:
    std::streambuf* original_;
};

}  // namespace

CerrCapture::CerrCapture() {
    static CerrTap tap;
    CerrTap::capture = &text_;
}

CerrCapture::~CerrCapture() {
    CerrTap::capture = nullptr;
}

std::string CerrCapture::message() const {
    std::string out;
    std::string_view rest = text_;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        for (bool stripped = true; stripped;) {
            stripped = false;
            for (std::string_view prefix : {"ERROR: ", "WARNING: ", "DFATAL: ", "Template : ", " "}) {
                if (line.starts_with(prefix)) {
                    line.remove_prefix(prefix.size());
                    stripped = true;
                }
            }
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

}  // namespace platform::page_detail

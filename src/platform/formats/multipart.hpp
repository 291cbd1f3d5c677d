// Reading multipart/form-data bodies as they stream in, within the limits of what they may hold.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/held_memory.hpp"
#include "platform/http/request.hpp"

namespace platform {

// What a multipart body may make us hold. A body past one of these is refused, never cut short.
inline constexpr std::size_t max_multipart_text = 32 * 1024 * 1024;  // text fields' names, values
inline constexpr std::size_t max_part_header = 10 * 1024;            // one part's header block
inline constexpr std::size_t max_parts = 1000;

// Reads a multipart/form-data body piece by piece. Keeps the text fields; the contents of file
// parts pass through without being held. Any malformed input or exceeded limit drops all fields.
// The text held is counted in `held`, when given.
class MultipartReader {
public:
    explicit MultipartReader(std::string_view boundary, HeldMemory* held = nullptr);
    void feed(std::string_view chunk);
    // The text fields in order; empty when the body was malformed, over a limit or unfinished.
    FormValues finish();
    // Why the body cannot be read, once known (a limit as soon as it is passed).
    const std::optional<FormError>& fault() const { return fault_; }
    // Whether the request memory budget could not take what the body holds.
    bool over_budget() const { return over_budget_; }

private:
    enum class State {
        body,
        after_delimiter,
        dash,
        padding,
        lf,
        headers,
        final_padding,
        final_lf,
        epilogue,
        failed
    };

    bool step(char c);
    void content(std::string_view bytes);
    void end_part();
    std::optional<FormError> start_part();
    void fail(FormError e);
    void fail_over_budget();
    bool hold(std::size_t n);

    std::string delimiter_;  // CRLF "--" boundary
    State state_ = State::body;
    std::size_t matched_ = 2;  // as if after a CRLF, so the body may open with "--boundary"
    bool text_part_ = false;   // false for the preamble and file parts, whose bytes are dropped
    std::size_t parts_ = 0;
    std::size_t text_bytes_ = 0;
    std::string header_;
    std::string name_;
    std::string value_;
    FormValues fields_;
    HeldMemory* held_;
    std::optional<FormError> fault_;
    bool over_budget_ = false;
};

}  // namespace platform

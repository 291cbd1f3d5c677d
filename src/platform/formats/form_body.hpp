// Reading the form fields of a request body as it arrives, URL-encoded or multipart, on a budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/held_memory.hpp"
#include "platform/formats/multipart.hpp"
#include "platform/http/request.hpp"

namespace platform {

// What a URL-encoded body may make us hold. A form past it is refused, never cut short.
inline constexpr std::size_t max_urlencoded_body = 10 * 1024 * 1024;

// Collects the form fields of a request body as it arrives. Bodies of POST, PUT and PATCH requests
// of type application/x-www-form-urlencoded or multipart/form-data are read; others are ignored.
// A Content-Type of one of these two types whose parameters cannot be read is a fault.
// What it holds is counted in `held`, when given.
class FormBodyReader {
public:
    FormBodyReader(std::string_view method, std::optional<std::string_view> content_type,
                   HeldMemory* held = nullptr);
    // The body's length, when the head announces it: a form announced past its limit is refused
    // before any of it is read.
    void expect_length(std::uint64_t length);
    void feed(std::string_view chunk);
    // The body's fields in order; empty when there are none or the body was not a usable form.
    // They are views of the reader's text, which take_text() hands over.
    FormFields finish();
    std::vector<char> take_text();
    // Why the body's form cannot be read whole, once known.
    const std::optional<FormError>& fault() const;
    // Whether the body is refused already, before its end: the rest of it need not be read.
    bool refused() const;
    // Whether the request memory budget could not take what the body holds.
    bool over_budget() const;

private:
    enum class Kind { none, urlencoded, multipart };

    std::optional<FormError> read(std::string_view body);

    Kind kind_ = Kind::none;
    std::string body_;
    std::size_t expected_ = 0;             // the announced length of a URL-encoded body
    bool read_ = false;                    // the body came whole in one piece, and was read from it
    std::optional<FormError> read_fault_;  // why that body cannot be read whole
    FormFields fields_;                    // views of text_
    std::vector<char> text_;               // the fields' names and values, decoded
    std::optional<FormError> fault_;
    bool over_budget_ = false;
    HeldMemory* held_;
    std::optional<MultipartReader> multipart_;
};

}  // namespace platform

// HTML form data: URL-encoded queries and bodies, multipart/form-data bodies read as they stream
// in, and the escaping of outgoing form bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/held_memory.hpp"
#include "platform/server/http.hpp"

namespace platform {

// What a form body may make us hold. A form past one of these is refused, never cut short.
inline constexpr std::size_t max_urlencoded_body = 10 * 1024 * 1024;
inline constexpr std::size_t max_multipart_text = 32 * 1024 * 1024;  // text fields' names, values
inline constexpr std::size_t max_part_header = 10 * 1024;            // one part's header block
inline constexpr std::size_t max_parts = 1000;

// The pairs of a URL query or URL-encoded body, in order. Pieces are split on '&' and at their
// first '='; "+" and %XX decode to any byte. Empty pieces are skipped. A piece holding ';' or a
// malformed escape makes the form unreadable: the lenient readers below leave such pieces out.
inline constexpr std::size_t max_query_fields = 10000;

// The fields of a query string, in order; nothing when it holds more than max_query_fields.
FormValues parse_query(std::string_view raw);

// Why the query or URL-encoded body `raw` cannot be read whole, or nullopt when it can. `where`
// starts the error's text ("query string", "form body").
std::optional<FormError> query_fault(std::string_view raw, std::string_view where);

// Why the request's form cannot be read whole: its body's fault, else its query's.
std::optional<FormError> form_fault(const Request& r);

// The first value of `name` in a raw query: nullopt when absent, "" for "name=" or "name".
std::optional<std::string> first_query_value(std::string_view raw_query, std::string_view name);

// Escapes for a URL query: letters, digits and "-_.~" stay, a space becomes '+', every other byte
// becomes %XX in upper case.
std::string query_escape(std::string_view s);

// "name=value" pairs, escaped, joined by '&' in the order given.
std::string encode_form(const FormValues& values);

// The first value of `name` in the request's body form, else in its query; "" when absent.
std::string form_value(const Request& r, std::string_view name);

// A MIME media type ("type/subtype; name=value...") as in Content-Type and Content-Disposition.
struct MediaType {
    std::string type;                                         // lower case
    std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted
};

// nullopt when `s` is not a well-formed media type or repeats a parameter.
std::optional<MediaType> parse_media_type(std::string_view s);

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
    FormValues finish();
    // Why the body's form cannot be read whole, once known.
    const std::optional<FormError>& fault() const;
    // Whether the body is refused already, before its end: the rest of it need not be read.
    bool refused() const;
    // Whether the request memory budget could not take what the body holds.
    bool over_budget() const;

private:
    enum class Kind { none, urlencoded, multipart };

    Kind kind_ = Kind::none;
    std::string body_;
    std::size_t expected_ = 0;  // the announced length of a URL-encoded body
    std::optional<FormError> fault_;
    bool over_budget_ = false;
    HeldMemory* held_;
    std::optional<MultipartReader> multipart_;
};

}  // namespace platform

// HTML form data: URL-encoded queries and bodies, multipart/form-data bodies read as they stream
// in, and the escaping of outgoing form bodies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.hpp"

namespace platform {

// What a form body may make us hold. Beyond these the body's fields are dropped, not cut short.
inline constexpr std::size_t max_urlencoded_body = 10 * 1024 * 1024;
inline constexpr std::size_t max_multipart_text = 32 * 1024 * 1024;  // text fields' names, values
inline constexpr std::size_t max_part_header = 10 * 1024;            // one part's header block
inline constexpr std::size_t max_parts = 1000;

// The pairs of a URL query or URL-encoded body, in order. Pieces are split on '&' and at their
// first '='; "+" and %XX decode to any byte. Empty pieces, pieces holding ';' and pieces with a
// malformed escape are left out; the others are kept.
inline constexpr std::size_t max_query_fields = 10000;

// The fields of a query string, in order; nothing when it holds more than max_query_fields.
FormValues parse_query(std::string_view raw);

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
class MultipartReader {
public:
    explicit MultipartReader(std::string_view boundary);
    void feed(std::string_view chunk);
    // The text fields in order; empty when the body was malformed, over a limit or unfinished.
    FormValues finish();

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
    bool start_part();
    void fail();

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
};

// Collects the form fields of a request body as it arrives. Bodies of POST, PUT and PATCH requests
// of type application/x-www-form-urlencoded or multipart/form-data are read; others are ignored.
class FormBodyReader {
public:
    FormBodyReader(std::string_view method, std::optional<std::string_view> content_type);
    void feed(std::string_view chunk);
    // The body's fields in order; empty when there are none or the body was not a usable form.
    FormValues finish();

private:
    enum class Kind { none, urlencoded, multipart };

    Kind kind_ = Kind::none;
    std::string body_;
    bool too_large_ = false;
    std::optional<MultipartReader> multipart_;
};

}  // namespace platform

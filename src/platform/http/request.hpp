// A request as its handler sees it.
#pragma once

#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Name/value pairs in the order they were sent; a name may repeat.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// The same, as views of text held elsewhere: a request's form fields, views of its text.
using FormFields = std::vector<std::pair<std::string_view, std::string_view>>;

// Why the form of a request cannot be read whole.
struct FormError {
    bool too_large = false;  // past a size or count limit; otherwise malformed
    std::string what;        // names the field when its name could be read
};

// A request's header fields in the order sent, as views (of the request's text when the request
// reader made them); names compare without regard to case.
class RequestHeaders {
public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    RequestHeaders() = default;
    explicit RequestHeaders(std::vector<Field>&& storage) : fields_(std::move(storage)) { fields_.clear(); }

    // The views must stay valid as long as the fields are read.
    void add(std::string_view name, std::string_view value) { fields_.push_back({name, value}); }
    std::optional<std::string_view> get(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    // The fields' storage, for another request to reuse.
    std::vector<Field> release() { return std::move(fields_); }

private:
    std::vector<Field> fields_;
};

// Buffers that requests gone on this thread left behind (request.cpp), for the next ones: once a
// thread has served a few requests, reading a request's head and form allocates nothing.
std::vector<char> spare_text();
FormFields spare_form_fields();
// Makes this thread's spares: glibc ends a process whose thread first uses a variable with a
// destructor while memory is short, so a thread makes its own before it serves.
void make_spare_buffers();

struct Request {
    Request() = default;
    // Its buffers are kept for the next request on this thread, a few and small ones. (A request
    // moved from has none: the moves on its way to the handler cost no look-up.)
    ~Request() {
        if (head_text.capacity() != 0 || form_text.capacity() != 0) give_back_buffers();
    }
    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;

    // Takes spares for its head text and header fields, before they are filled.
    void take_spare_buffers();

    std::string method;           // as sent, case kept
    std::string target;           // the request-target exactly as sent
    unsigned version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
    RequestHeaders headers;       // views of head_text
    std::string path;             // the target's path, percent-decoded
    std::string raw_query;        // the target's query, as sent, without "?"
    std::string remote_address;   // "ip:port" of the client
    FormFields body_form;         // fields of a url-encoded or multipart body (see formats/form_body.hpp)
    std::uint64_t body_size = 0;  // bytes of body received
    // Set when the body's form could not be read whole.
    std::optional<FormError> body_form_error;
    // The target as console lines show it, when the handler has set it (it may hide parts of the
    // query); else failure lines show the target with its control bytes escaped.
    std::string console_target;

    // What the views above point into: the head as received, and the form's names and values as
    // decoded. Their bytes stay in place when the request moves, and are never copied with it.
    std::vector<char> head_text;
    std::vector<char> form_text;
    // Field values that are not in the head as received (a folded value, which the parser gives
    // unfolded from a buffer of its own), each copied once, where later copies leave it in place.
    std::forward_list<std::string> value_copies;

private:
    void give_back_buffers();
};

}  // namespace platform

// The types a request handler sees: the request, the reply writer and the handler itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ascii.hpp"

namespace platform {

// Header fields in the order they were added; names compare without regard to case.
class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// A header name in canonical form: the first letter and every letter after a hyphen in upper
// case, the rest in lower case ("content-type" becomes "Content-Type"). Names holding a space or
// other byte not allowed in a field name are returned unchanged.
std::string canonical_header_name(std::string_view name);

// Name/value pairs in the order they were sent; a name may repeat.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// Why the form of a request cannot be read whole.
struct FormError {
    bool too_large = false;  // past a size or count limit; otherwise malformed
    std::string what;        // names the field when its name could be read
};

struct Request {
    std::string method;     // as sent, case kept
    std::string target;     // the request-target exactly as sent
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    std::string path;             // the target's path, percent-decoded
    std::string raw_query;        // the target's query, as sent, without "?"
    std::string remote_address;   // "ip:port" of the client
    FormValues body_form;         // fields of a url-encoded or multipart body (see formats/form_body.hpp)
    std::uint64_t body_size = 0;  // bytes of body received
    // Set when the body's form could not be read whole.
    std::optional<FormError> body_form_error;
    // The target as console lines show it, when the handler has set it (it may hide parts of the
    // query); else failure lines show the target with its control bytes escaped.
    std::string console_target;
};

class ResponseWriter;

// A reply that its handler finishes after it has returned, for work that waits on the network.
// The connection keeps the request and the writer meanwhile and reads nothing more; finish() hands
// them to the completion on the connection's own loop, and the connection then sends the reply.
class LaterReply {
public:
    using Finish = std::function<void(ResponseWriter&, Request&)>;

    // What the connection offers: resume() runs `finish` on its loop, then sends the reply. An empty
    // `finish` means the reply will never be written: the connection is closed without one.
    class Connection {
    public:
        virtual ~Connection() = default;
        virtual void resume(Finish finish) = 0;
        // `abandon` runs on the connection's loop when the client leaves before the reply is
        // finished; it ends the work the reply waits for. Where clients cannot leave, it never runs.
        virtual void on_abandon(std::function<void()>) {}
    };

    LaterReply() = default;
    explicit LaterReply(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    LaterReply(LaterReply&&) = default;
    LaterReply& operator=(LaterReply&& other) noexcept;
    LaterReply(const LaterReply&) = delete;
    LaterReply& operator=(const LaterReply&) = delete;
    // Left unfinished, the connection is closed without a reply.
    ~LaterReply();

    // Callable from any thread, once. `finish` must not refer to the handler's frame.
    void finish(Finish finish);
    // Says how to end the work the reply waits for, should the client leave first. Only from the
    // handler, before the LaterReply is handed to other threads.
    void on_abandon(std::function<void()> abandon) {
        if (connection_) connection_->on_abandon(std::move(abandon));
    }

private:
    std::shared_ptr<Connection> connection_;
};

// What a handler writes its reply through. The status and header fields are fixed by the first
// write_header or write; later changes to them are ignored.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    virtual void write_header(int status) = 0;
    // Writes body bytes, writing status 200 first when no status was written. False when the
    // bytes cannot be delivered.
    virtual bool write(std::string_view bytes) = 0;
    // Asks for the reply to be finished later; the handler then returns without writing it.
    virtual LaterReply reply_later() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A writer that keeps the reply in memory: the server's own and the one tests use, each with its
// own way of finishing a reply later.
class RecordedResponse : public ResponseWriter {
public:
    Headers& header() override;
    void write_header(int status) override;
    bool write(std::string_view bytes) override;

    bool status_written() const { return status_ != 0; }
    int status() const { return status_ == 0 ? 200 : status_; }
    // The header fields as they stood when the status was written (or now, before that).
    const Headers& sent_headers() const { return status_ == 0 ? headers_ : frozen_; }
    const std::string& body() const { return body_; }
    // Hands the body over to the framing of the reply, which holds it from then on.
    std::string take_body() { return std::move(body_); }

private:
    Headers headers_;
    Headers frozen_;
    int status_ = 0;
    bool header_copied_ = false;  // header() has handed out a copy of frozen_
    std::string body_;
};

// The reason phrase of a status code ("OK", "Not Found"), empty for unknown codes.
std::string_view status_text(int status);

}  // namespace platform

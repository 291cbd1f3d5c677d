// The reply a handler writes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/shared_bytes.hpp"
#include "platform/http/pending_reply.hpp"
#include "platform/http/request.hpp"

namespace platform {

class ServedRequest;

// A reply's header fields in the order they were added, their names in canonical form (as they
// are sent: "content-type" is kept as "Content-Type"); names compare without regard to case.
// Names and values are held in one text, whose room the next reply served with the same
// Response takes over (clear).
class ReplyHeaders {
public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    void add(std::string_view name, std::string_view value);
    // Replaces every field of that name with one.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const;
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    // The i-th field, valid until the next change.
    Field field(std::size_t i) const {
        const Place& f = fields_[i];
        return {std::string_view(text_).substr(f.at, f.name_size),
                std::string_view(text_).substr(f.at + f.name_size, f.value_size)};
    }
    // No fields, the room of a few kept.
    void clear();

private:
    struct Place {
        std::size_t at;  // in text_, the name followed by the value
        std::size_t name_size;
        std::size_t value_size;
    };
    std::string text_;
    std::vector<Place> fields_;
};

// A handler's reply: status, header fields and body, kept in memory until the connection frames
// it. The status and header fields are fixed by the first write_header or write; later changes to
// them are ignored.
class Response {
public:
    // A reply on no connection (tests and the replay): it cannot be finished later.
    Response() = default;
    // A reply on `session`'s connection, which outlives it.
    explicit Response(Session* session) : session_(session) {}

    ReplyHeaders& header();
    void write_header(int status);
    // Appends body bytes, writing status 200 first when no status was written.
    void write(std::string_view bytes);
    void write(const char* bytes) { write(std::string_view(bytes)); }
    // The same for a body made whole: the first is taken over rather than copied.
    void write(std::string&& bytes);
    // The same for a body shared with other replies: the first is held rather than copied.
    void write(SharedBody body);
    // The body, to append to in place: a body made straight into it takes the room a reply
    // served before left (the server's loops keep it from reply to reply). The status and header fields are
    // written as they are without it, by the first write_header or write (status 200 when none is written).
    std::string& body_buffer() { return body_; }
    // Room for text a handler makes on its way to the reply (a token's claims before they are
    // signed into the body), kept from reply to reply as the body's is; empty when the request's
    // handler is called.
    std::string& scratch() { return scratch_; }
    // Asks for the reply to be finished later; the handler then returns without writing it.
    PendingReply reply_later();

    // The handler asked to reply later.
    bool deferred() const { return deferred_; }
    int status() const { return status_ == 0 ? 200 : status_; }
    // The header fields as they stood when the status was written (or now, before that).
    const ReplyHeaders& sent_headers() const { return headers_; }
    const std::string& body() const { return shared_body_ ? shared_body_->bytes : body_; }
    bool body_shared() const { return shared_body_ != nullptr; }
    // Hands the body over to the framing of the reply, which holds it from then on.
    std::string take_body() {
        return shared_body_ ? std::exchange(shared_body_, nullptr)->bytes : std::move(body_);
    }
    SharedBody take_shared_body() { return std::move(shared_body_); }

    // Makes this a new reply, for the next request served with it: the room a small body and
    // scratch text took is kept for the next.
    void reset();

private:
    friend class ServedRequest;  // serves one request after another, on their connections

    ReplyHeaders headers_;  // fixed once the status is written
    ReplyHeaders late_;     // what header() hands out after that: nothing reads it
    int status_ = 0;
    bool late_copied_ = false;  // late_ has been made a copy of headers_
    bool deferred_ = false;
    std::string body_;
    std::string scratch_;
    SharedBody shared_body_;  // the body, when it is shared; body_ is then empty
    Session* session_ = nullptr;
};

using Handler = std::function<void(Response&, Request&)>;

}  // namespace platform

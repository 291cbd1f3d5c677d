// A handler's reply kept in memory.
#include "platform/http/response.hpp"

namespace platform {

namespace {
// The room of a body or scratch text up to this is kept for the next reply; a larger one goes
// with its reply.
constexpr std::size_t max_kept_room = 4096;

void clear_keeping_small_room(std::string& s) {
    s.clear();
    if (s.capacity() > max_kept_room) std::string().swap(s);
}
}  // namespace

void Response::reset() {
    headers_ = Headers();
    frozen_ = Headers();
    status_ = 0;
    header_copied_ = false;
    deferred_ = false;
    clear_keeping_small_room(body_);
    clear_keeping_small_room(scratch_);
    shared_body_.reset();
}

Headers& Response::header() {
    // Once the status is written the fields sent are fixed; later changes go to a copy that
    // nothing reads.
    if (status_ != 0 && !header_copied_) {
        headers_ = frozen_;
        header_copied_ = true;
    }
    return headers_;
}

void Response::write_header(int status) {
    if (status_ != 0) return;
    status_ = status;
    frozen_ = std::move(headers_);
    headers_ = Headers();
}

void Response::write(std::string_view bytes) {
    if (status_ == 0) write_header(200);
    if (shared_body_) {
        // More after a shared body: the reply gets a copy of its own.
        body_.reserve(shared_body_->bytes.size() + bytes.size());
        body_.append(shared_body_->bytes).append(bytes);
        shared_body_.reset();
        return;
    }
    body_.append(bytes);
}

void Response::write(std::string&& bytes) {
    if (!body_.empty() || shared_body_) return write(std::string_view(bytes));
    if (status_ == 0) write_header(200);
    body_ = std::move(bytes);
}

void Response::write(SharedBody body) {
    if (!body) return write(std::string_view());
    if (!body_.empty() || shared_body_) return write(std::string_view(body->bytes));
    if (status_ == 0) write_header(200);
    shared_body_ = std::move(body);
}

}  // namespace platform

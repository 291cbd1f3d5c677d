// A handler's reply kept in memory.
#include "platform/http/response.hpp"

#include <algorithm>
#include <functional>

#include "platform/base/ascii.hpp"
#include "platform/http/headers.hpp"

namespace platform {

namespace {
// The room of a body or scratch text up to this is kept for the next reply; a larger one goes
// with its reply.
constexpr std::size_t max_kept_room = 4096;

void clear_keeping_small_room(std::string& s) {
    s.clear();
    if (s.capacity() > max_kept_room) std::string().swap(s);
}

// Whether `s` views bytes of `text`.
bool within(std::string_view s, const std::string& text) {
    return std::less_equal<>()(text.data(), s.data()) && std::less<>()(s.data(), text.data() + text.size());
}
}  // namespace

void ReplyHeaders::add(std::string_view name, std::string_view value) {
    // A name or value taken from these fields would move as the text grows.
    if (within(name, text_) || within(value, text_)) return add(std::string(name), std::string(value));
    if (fields_.capacity() == 0) fields_.reserve(8);  // most replies have fewer
    const std::size_t at = text_.size();
    append_canonical_header_name(text_, name);
    text_ += value;
    fields_.push_back({at, name.size(), value.size()});
}

void ReplyHeaders::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void ReplyHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Place& f) {
        return iequals(std::string_view(text_).substr(f.at, f.name_size), name);
    });
}

std::optional<std::string_view> ReplyHeaders::get(std::string_view name) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (const Field f = field(i); iequals(f.name, name)) return f.value;
    return std::nullopt;
}

// The room of a few fields is kept for the next reply made with the same Response (POST /test:
// 32,967 -> 32,758 instructions, 1.02 -> 0.00 allocations; bench/devices/reply-header-room.patch).
void ReplyHeaders::clear() {
    clear_keeping_small_room(text_);
    fields_.clear();
    if (fields_.capacity() * sizeof(Place) > max_kept_room) std::vector<Place>().swap(fields_);
}

void Response::reset() {
    headers_.clear();
    late_.clear();
    status_ = 0;
    late_copied_ = false;
    deferred_ = false;
    clear_keeping_small_room(body_);
    clear_keeping_small_room(scratch_);
    shared_body_.reset();
}

ReplyHeaders& Response::header() {
    // Once the status is written the fields sent are fixed; later changes go to a copy that
    // nothing reads.
    if (status_ == 0) return headers_;
    if (!late_copied_) {
        late_ = headers_;
        late_copied_ = true;
    }
    return late_;
}

void Response::write_header(int status) {
    if (status_ != 0) return;
    status_ = status;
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

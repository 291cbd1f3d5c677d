#include "platform/formats/form_body.hpp"

#include <algorithm>

#include "platform/formats/form_internal.hpp"
#include "platform/formats/media_type.hpp"

namespace platform {

using form_detail::append_capped;
using form_detail::leading_media_type;
using form_detail::malformed;
using form_detail::read_whole;
using form_detail::release;
using form_detail::too_large;

FormBodyReader::FormBodyReader(std::string_view method, std::optional<std::string_view> content_type,
                               HeldMemory* held)
    : held_(held) {
    if (method != "POST" && method != "PUT" && method != "PATCH") return;
    if (!content_type) return;
    // Most forms name their type exactly so, which needs no parsing to be known (720 -> 58
    // instructions a POST /test).
    if (*content_type == "application/x-www-form-urlencoded") {
        kind_ = Kind::urlencoded;
        return;
    }
    const auto media = parse_media_type(*content_type);
    if (!media) {
        // A form we read whose parameters cannot be read (two boundaries, a parameter without a
        // value) is refused: taken for no form, it would give a token made from nothing.
        const std::string type = leading_media_type(*content_type);
        if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data")
            fault_ = malformed("form body: unreadable Content-Type");
        return;
    }
    if (media->is("application/x-www-form-urlencoded")) {
        kind_ = Kind::urlencoded;
    } else if (media->is("multipart/form-data")) {
        kind_ = Kind::multipart;
        const auto boundary =
            std::ranges::find_if(media->params, [](const auto& p) { return p.first == "boundary"; });
        multipart_.emplace(boundary == media->params.end() ? std::string_view() : boundary->second, held);
    }
}

void FormBodyReader::expect_length(std::uint64_t length) {
    // A multipart length says little about memory, as file contents are not held.
    if (kind_ != Kind::urlencoded) return;
    if (length > max_urlencoded_body) {
        fault_ = too_large("form body: larger than " + std::to_string(max_urlencoded_body) + " bytes");
        release(body_);
        return;
    }
    expected_ = static_cast<std::size_t>(length);
}

void FormBodyReader::feed(std::string_view chunk) {
    switch (kind_) {
        case Kind::none: return;
        case Kind::urlencoded: {
            if (fault_ || over_budget_) return;
            // A body that comes in one piece of its announced length, as most do, is read where
            // it lies rather than copied; what it holds is taken as finish() would take it.
            if (body_.empty() && expected_ != 0 && chunk.size() == expected_ && !read_) {
                read_ = true;
                read_fault_ = read(chunk);
                return;
            }
            if (chunk.size() > max_urlencoded_body - body_.size())
                return expect_length(body_.size() + chunk.size());
            const std::size_t capacity = body_.capacity();
            // The buffer grows with what arrives, never ahead of it on the announced length alone
            // (an announcement costs the sender nothing); it stops at that length when known.
            if (const std::size_t needed = body_.size() + chunk.size(); needed > capacity) {
                std::size_t grown = std::max(needed, 2 * capacity);
                if (expected_ >= needed) grown = std::min(grown, expected_);
                body_.reserve(grown);
            }
            append_capped(body_, chunk, max_urlencoded_body);
            if (held_ != nullptr && body_.capacity() > capacity && !held_->add(body_.capacity() - capacity)) {
                over_budget_ = true;
                release(body_);
            }
            return;
        }
        case Kind::multipart: multipart_->feed(chunk); return;
    }
}

FormFields FormBodyReader::finish() {
    switch (kind_) {
        case Kind::none: return {};
        case Kind::urlencoded: {
            if (fault_ || over_budget_) return {};
            if ((fault_ = read_ ? std::move(read_fault_) : read(body_))) {
                release(body_);
                return {};
            }
            if (held_ != nullptr) {
                // The fields take the place of the body they were read from, which goes with
                // the reader.
                const std::size_t size =
                    fields_.capacity() * sizeof(FormFields::value_type) + text_.capacity();
                if (size <= body_.capacity()) {
                    held_->remove(body_.capacity() - size);
                } else if (!held_->add(size - body_.capacity())) {
                    over_budget_ = true;
                    return {};
                }
            }
            return std::move(fields_);
        }
        case Kind::multipart: {
            // Its fields, counted as the multipart reader held them, laid out as views of one text.
            const FormValues values = multipart_->finish();
            if (values.empty()) return {};
            std::size_t size = 0;
            for (const auto& [name, value] : values) size += name.size() + value.size();
            text_ = spare_text();
            text_.reserve(size);
            fields_ = spare_form_fields();
            fields_.reserve(values.size());
            const auto add = [&](std::string_view s) {
                const std::size_t at = text_.size();
                text_.insert(text_.end(), s.begin(), s.end());
                return std::string_view(text_.data() + at, s.size());
            };
            for (const auto& [name, value] : values) {
                const std::string_view n = add(name);
                fields_.emplace_back(n, add(value));
            }
            return std::move(fields_);
        }
    }
    return {};
}

// Reads a whole URL-encoded body into fields_ and text_, spares of requests gone.
std::optional<FormError> FormBodyReader::read(std::string_view body) {
    fields_ = spare_form_fields();
    text_ = spare_text();
    return read_whole(body, "form body", fields_, text_);
}

std::vector<char> FormBodyReader::take_text() {
    return std::move(text_);
}

const std::optional<FormError>& FormBodyReader::fault() const {
    return kind_ == Kind::multipart ? multipart_->fault() : fault_;
}

bool FormBodyReader::refused() const {
    const auto& f = fault();
    // A malformed form does not count as refused, nor does a URL-encoded body over budget, which
    // sets no fault.
    return f && f->too_large;
}

bool FormBodyReader::over_budget() const {
    return kind_ == Kind::multipart ? multipart_->over_budget() : over_budget_;
}

}  // namespace platform

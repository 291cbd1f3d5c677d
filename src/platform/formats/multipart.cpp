/*
 * Splits a multipart body into fields with a state machine that can stop and resume at any byte,
 * so a delimiter or header block may span chunks. Body bytes go to the current text field or are
 * dropped; a full delimiter closes the part, and the header block after it decides whether the
 * next one is kept. Limits and the memory budget are checked along the way, and a failure moves to
 * a final state that drops what was gathered. Feed the chunks in order, then call finish once,
 * since it moves the fields out.
 */
#include "platform/formats/multipart.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"
#include "platform/formats/form_internal.hpp"
#include "platform/formats/media_type.hpp"

namespace platform {

using form_detail::append_capped;
using form_detail::is_token_char;
using form_detail::malformed;
using form_detail::release;
using form_detail::shown_name;
using form_detail::too_large;

// The boundary is at most 70 characters (RFC 2046) and never holds a line break, so a partial
// match of the delimiter can only restart at its leading CR: the state machine never needs to keep
// the bytes it has matched, only their count.
MultipartReader::MultipartReader(std::string_view boundary, HeldMemory* held)
    : delimiter_("\r\n--"), held_(held) {
    delimiter_ += boundary;
    if (boundary.empty())
        fail(malformed("multipart body: no boundary"));
    else if (boundary.size() > 70 || boundary.find_first_of("\r\n") != std::string_view::npos)
        fail(malformed("multipart body: invalid boundary"));
}

void MultipartReader::feed(std::string_view chunk) {
    std::size_t i = 0;
    while (i < chunk.size() && state_ != State::failed && state_ != State::epilogue) {
        // The fast path needs matched_ to be 0: with part of a delimiter matched, the next byte
        // must go through step even when it is no CR.
        if (state_ == State::body && matched_ == 0 && chunk[i] != '\r') {
            // Everything up to the next CR is content.
            const auto cr = std::min(chunk.find('\r', i), chunk.size());
            content(chunk.substr(i, cr - i));
            i = cr;
        } else if (step(chunk[i])) {
            // When step returns false it has gone back to body with nothing matched, so the same
            // byte is then taken as content or as the CR of a new delimiter, and the loop cannot
            // stall.
            ++i;
        }
    }
}

// Advances by one byte; false when the byte must be looked at again in the new state.
bool MultipartReader::step(char c) {
    switch (state_) {
        case State::body:
            if (c == delimiter_[matched_]) {
                if (++matched_ == delimiter_.size()) state_ = State::after_delimiter;
                return true;
            }
            // The bytes matched so far were content after all and are replayed from the delimiter.
            // After "\r\n-x" the value gets "\r\n-" and 'x' is looked at again. At the start of
            // the body the replayed CRLF was not in the input, but no text part is open yet, so it
            // is dropped.
            content(std::string_view(delimiter_).substr(0, matched_));
            matched_ = 0;
            return false;
        case State::after_delimiter:
            // "--boundary" ends a part only when followed by "--", padding or CRLF: "--boundaryX"
            // is content.
            if (c == '-') {
                state_ = State::dash;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                end_part();
                // end_part can fail on the memory budget; setting the next state without this
                // check would bring a failed reader back to life.
                if (state_ != State::failed) state_ = c == '\r' ? State::lf : State::padding;
            } else {
                content(delimiter_);
                if (state_ == State::failed) return true;
                state_ = State::body;
                matched_ = 0;
                return false;
            }
            return true;
        case State::dash:
            if (c == '-') {
                end_part();
                if (state_ != State::failed) state_ = State::final_padding;
                return true;
            }
            // A single '-' after the boundary does not close the body, so both the delimiter and
            // that dash belong to the content.
            content(delimiter_);
            content("-");
            if (state_ == State::failed) return true;
            state_ = State::body;
            matched_ = 0;
            return false;
        case State::padding:
        case State::final_padding:
            if (c == '\r')
                state_ = state_ == State::padding ? State::lf : State::final_lf;
            else if (c != ' ' && c != '\t')
                fail(malformed("multipart body: malformed boundary line"));
            return true;
        case State::lf:
            if (c != '\n') {
                fail(malformed("multipart body: malformed boundary line"));
            } else if (++parts_ > max_parts) {
                // A part is counted when its boundary line is complete, so the 1000th is accepted
                // and the 1001st refused. The closing boundary goes through dash and is not
                // counted.
                fail(too_large("multipart body: more than " + std::to_string(max_parts) + " parts"));
            } else {
                header_.clear();
                state_ = State::headers;
            }
            return true;
        case State::headers:
            header_ += c;
            // The size is tested before the end of the block, whose empty line counts too: a block
            // of exactly 10240 bytes passes. A lone CRLF is a block without fields, which
            // start_part refuses.
            if (header_.size() > max_part_header) {
                fail(too_large("multipart body: part header larger than " + std::to_string(max_part_header) +
                               " bytes"));
            } else if (header_ == "\r\n" || header_.ends_with("\r\n\r\n")) {
                if (auto e = start_part()) {
                    fail(std::move(*e));
                    return true;
                }
                // start_part returns no error when the budget refuses the name, because hold has
                // already failed the reader.
                if (state_ == State::failed) return true;
                state_ = State::body;
                matched_ = 0;
            }
            return true;
        case State::final_lf:
            if (c == '\n')
                state_ = State::epilogue;
            else
                fail(malformed("multipart body: malformed boundary line"));
            return true;
        case State::epilogue:
        case State::failed: return true;
    }
    return true;
}

// On false the reader has already failed and released name_ and value_, so callers must not go on
// using them. Without a counter nothing is refused.
bool MultipartReader::hold(std::size_t n) {
    if (held_ == nullptr || held_->add(n)) return true;
    fail_over_budget();
    return false;
}

void MultipartReader::content(std::string_view bytes) {
    if (!text_part_ || bytes.empty()) return;
    // Cannot wrap: names and values are added to text_bytes_ only after they are found to fit in
    // what is left.
    const std::size_t left = max_multipart_text - text_bytes_;
    if (bytes.size() > left)
        return fail(too_large("multipart body: field " + shown_name(name_) + " takes the text past " +
                              std::to_string(max_multipart_text) + " bytes"));
    const std::size_t capacity = value_.capacity();
    append_capped(value_, bytes, value_.size() + left);
    text_bytes_ += bytes.size();
    // The budget counts growth in capacity, not bytes: going from 1000 to 2000 adds 1000, and
    // later appends that fit add nothing.
    if (value_.capacity() > capacity) hold(value_.capacity() - capacity);
}

void MultipartReader::end_part() {
    if (!text_part_) return;
    if (!hold(sizeof(FormValues::value_type))) return;
    fields_.emplace_back(std::move(name_), std::move(value_));
    // A moved-from string has unspecified contents, so both are emptied before the next part
    // appends to them.
    name_.clear();
    value_.clear();
    text_part_ = false;
}

// Reads the header block in header_: lines ending in CRLF, then an empty line. The part must carry
// one Content-Disposition of "form-data" with a name; a filename makes it a file part.
std::optional<FormError> MultipartReader::start_part() {
    const auto bad_header = [] { return malformed("multipart body: malformed part header"); };
    std::string_view block = header_;
    // Drops the empty line's CRLF, so that the lines left all end in their own and a block without
    // fields becomes empty.
    block.remove_suffix(2);
    std::optional<std::string_view> disposition;
    while (!block.empty()) {
        const auto eol = block.find("\r\n");
        if (eol == std::string_view::npos) return bad_header();
        const auto line = block.substr(0, eol);
        block.remove_prefix(eol + 2);
        // Obsolete line folding, a missing or empty field name and control bytes are refused.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !std::ranges::all_of(line.substr(0, colon), is_token_char))
            return bad_header();
        auto value = line.substr(colon + 1);
        // The cast lets bytes from 0x80 up through, as in UTF-8 names; as a signed char they would
        // be negative and look like control bytes.
        if (std::ranges::any_of(value, [](char c) {
                return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
            }))
            return bad_header();
        if (!iequals(line.substr(0, colon), "content-disposition")) continue;
        if (disposition) return bad_header();
        const auto first = value.find_first_not_of(" \t");
        // A blank value gives npos, which min turns into the whole size; the empty text left then
        // fails to parse.
        value.remove_prefix(std::min(first, value.size()));
        disposition = value;
    }
    if (!disposition) return malformed("multipart body: a part without Content-Disposition");
    const auto media = parse_media_type(*disposition);
    if (!media || !media->is("form-data")) return bad_header();
    std::string_view name;
    bool file = false;
    for (const auto& [key, value] : media->params) {
        if (key == "name") name = value;
        // "filename*" is the RFC 2231 form of the same parameter.
        if ((key == "filename" || key.starts_with("filename*")) && !value.empty()) file = true;
    }
    if (name.empty()) return malformed("multipart body: a part without a field name");
    // A file part leaves text_part_ false, so content drops its bytes. An empty filename does not
    // make a part a file.
    if (file) return std::nullopt;
    if (name.size() > max_multipart_text - text_bytes_)
        return too_large("multipart body: field " + shown_name(name) + " takes the text past " +
                         std::to_string(max_multipart_text) + " bytes");
    text_bytes_ += name.size();
    name_ = name;
    text_part_ = true;
    hold(name_.capacity());
    return std::nullopt;
}

void MultipartReader::fail(FormError e) {
    // The first fault is the one kept.
    if (state_ == State::failed) return;
    state_ = State::failed;
    fault_ = std::move(e);
    text_part_ = false;
    release(header_);
    release(name_);
    release(value_);
    fields_ = FormValues();
}

void MultipartReader::fail_over_budget() {
    over_budget_ = true;
    fail(too_large("multipart body: not enough memory"));
}

FormValues MultipartReader::finish() {
    if (state_ == State::failed) return {};
    // The final CRLF may be missing: a body ending right after "--boundary--" is complete, but one
    // that stops between that line's CR and LF is cut short.
    if (state_ != State::final_padding && state_ != State::epilogue) {
        fail(malformed(text_part_ ? "multipart body: cut short in field " + shown_name(name_)
                                  : std::string("multipart body: cut short")));
        return {};
    }
    return std::move(fields_);
}

}  // namespace platform

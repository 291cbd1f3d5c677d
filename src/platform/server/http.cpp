/*
 * Holds the header fields, the reply kept in memory and the handle for a reply that is finished
 * later. A handler sets fields, then a status, then the body; the status fixes the fields, and a
 * body written without one brings 200 with it. A LaterReply owns its connection until it resumes
 * it, either with a finishing function or, when dropped, with an empty one.
 */
#include "platform/server/http.hpp"

#include <algorithm>
#include <array>

namespace platform {

namespace {

// The bytes a field name may hold (RFC 9110 token characters).
constexpr std::array<bool, 256> token_chars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

}  // namespace

std::string canonical_header_name(std::string_view name) {
    std::string out(name);
    // The cast keeps bytes above 127 from becoming negative indexes; they are not token
    // characters, so such a name comes back as it is.
    if (!std::ranges::all_of(name, [](char c) { return token_chars[static_cast<unsigned char>(c)]; }))
        return out;
    // True at the start and after each hyphen, so "WWW-AUTHENTICATE" becomes "Www-Authenticate".
    bool upper = true;
    for (char& c : out) {
        c = upper ? to_upper_ascii(c) : to_lower_ascii(c);
        upper = c == '-';
    }
    return out;
}

void Headers::add(std::string name, std::string value) {
    if (fields_.capacity() == 0) fields_.reserve(8);  // most requests and replies have fewer
    fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
    // Must come before the move below, as it still reads the name. The new field goes to the end,
    // not to the old one's place.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

// Gives the first field of that name; count() tells whether there are more. The view points into
// the stored value, so it must not be used after the fields change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (iequals(f.name, name)) return f.value;
    return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
    return std::ranges::count_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

Headers& RecordedResponse::header() {
    // Once the status is written the fields sent are fixed; later changes go to a copy that
    // nothing reads.
    if (status_ != 0 && !header_copied_) {
        headers_ = frozen_;
        header_copied_ = true;
    }
    return headers_;
}

void RecordedResponse::write_header(int status) {
    // The first status stands and later calls do nothing.
    if (status_ != 0) return;
    status_ = status;
    // Moved rather than copied: only a handler that calls header() after this point pays for a
    // copy.
    frozen_ = std::move(headers_);
    headers_ = Headers();
}

bool RecordedResponse::write(std::string_view bytes) {
    if (status_ == 0) write_header(200);
    body_.append(bytes);
    return true;
}

LaterReply& LaterReply::operator=(LaterReply&& other) noexcept {
    if (this != &other) {
        // The connection held so far is let go with an empty finish before another takes its
        // place, or it would be left waiting. The check for self-assignment keeps an object from
        // resuming its own connection here.
        if (connection_) connection_->resume({});
        connection_ = std::move(other.connection_);
    }
    return *this;
}

// A handle dropped without finish() still resumes its connection, so no request waits for a reply
// that cannot come.
LaterReply::~LaterReply() {
    if (connection_) connection_->resume({});
}

void LaterReply::finish(Finish finish) {
    if (!connection_) return;
    // Taken out before resuming, so a second finish() or the destructor finds nothing left to
    // resume.
    auto connection = std::move(connection_);
    // An empty function is replaced by one that does nothing, as an empty one is what a dropped
    // handle passes.
    connection->resume(finish ? std::move(finish) : [](ResponseWriter&, Request&) {});
}

std::string_view status_text(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 418: return "I'm a teapot";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        // A code not listed has an empty text, so a status line built from it ends after the
        // number and a space.
        default: return "";
    }
}

}  // namespace platform

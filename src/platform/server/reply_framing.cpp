// Reply framing: fields checked and sorted, the framing chosen, the head written before the body.
#include "platform/server/reply_framing.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "platform/base/ascii.hpp"
#include "platform/http/status_text.hpp"

namespace platform {

namespace {

// Replies that body sizes up to this are sent with a Content-Length; longer ones in chunks.
constexpr std::size_t max_unchunked_body = 2048;

// Two looks with memchr: find_first_of with a set of two calls memchr once per byte of `s`.
bool holds_line_break(std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::string_view http_date_now() {
    // The date changes once a second: each thread keeps the last one it made, valid until its next
    // call (3.8 % of the instructions of a POST /test, bench/RESULTS.md).
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[40];
        const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cached_second = now;
    }
    return cached;
}

void frame_reply(const Request& r, Response& w, bool& close, FramedReply& framed) {
    std::string& out = framed.bytes;
    out.clear();
    framed.body.clear();
    framed.shared_body.reset();
    framed.tail = {};
    framed.error = Error();
    const auto failed = [&](Error e) { framed.error = std::move(e); };
    using namespace std::string_view_literals;
    const ReplyHeaders& set = w.sent_headers();
    const int status = w.status();
    const bool head = r.method == "HEAD";
    const bool body_allowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
    const std::string& body = w.body();

    boost::container::small_vector<ReplyHeaders::Field, 8> fields;
    for (std::size_t i = 0; i < set.size(); ++i) fields.push_back(set.field(i));
    // Sorted by name, fields of one name kept in order: an insertion sort, since a reply has a
    // handful of fields and std::stable_sort would allocate a buffer for them.
    for (std::size_t i = 1; i < fields.size(); ++i)
        for (std::size_t j = i; j > 0 && fields[j].name < fields[j - 1].name; --j)
            std::swap(fields[j], fields[j - 1]);
    // A field that breaks the head's lines, or a length the body does not have, would make the
    // client read the rest of the stream as something it is not.
    const bool body_sent = !head && body_allowed;
    bool has_length = false, has_connection = false, has_date = false;
    for (const auto& f : fields) {
        if (holds_line_break(f.name) || holds_line_break(f.value))
            return failed(Error("reply header " + std::string(f.name) + " holds CR or LF"));
        if (f.name == "Connection") {
            // The first Connection field says whether the handler closes the connection.
            if (!has_connection && has_token(f.value, "close")) close = true;
            has_connection = true;
        }
        has_date = has_date || f.name == "Date";
        if (f.name != "Content-Length") continue;
        has_length = true;
        if (!body_sent && body.empty()) continue;
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
        if (ec != std::errc() || end != f.value.data() + f.value.size() || f.value.empty() ||
            n != body.size())
            return failed(Error("reply Content-Length " + std::string(f.value) + " is not the body's " +
                                std::to_string(body.size()) + " bytes"));
    }

    bool chunked = false;
    std::optional<std::size_t> length;
    if (body_allowed && !has_length) {
        if (body.size() <= max_unchunked_body || r.version < 11) {
            if (!head || !body.empty()) length = body.size();
        } else if (!head) {
            chunked = true;
        }
    }
    if (!has_length && !length && !chunked && body_allowed && !head) close = true;

    // A small body is copied behind the head, so that the reply leaves as one piece.
    const bool body_apart = body.size() > max_unchunked_body && !head && body_allowed;
    const bool body_behind = !head && body_allowed && !body_apart;
    const std::string_view version = r.version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv;
    char code[12];
    const std::string_view code_text(code, std::to_chars(code, code + sizeof code, status).ptr);
    const std::string_view text = status_text(status);
    std::string_view connection;
    if (r.version >= 11) {
        if (close && !has_connection) connection = "Connection: close\r\n"sv;
    } else if (!close && (length || has_length || head)) {
        connection = "Connection: keep-alive\r\n"sv;
    } else {
        close = true;
    }
    const std::string_view date = has_date ? std::string_view() : http_date_now();
    char digits[24];
    const std::string_view length_text(
        digits, length ? std::to_chars(digits, digits + sizeof digits, *length).ptr : digits);
    char size[20];
    const std::string_view chunk_size(
        size, chunked ? std::to_chars(size, size + sizeof size, body.size(), 16).ptr : size);

    // The head is written into room made once for all of it: a dozen appends, each looking for
    // room of its own, cost more than the bytes they copy.
    std::size_t most = version.size() + code_text.size() + 1 +
                       (text.empty() ? "status code "sv.size() + code_text.size() : text.size()) + 2 +
                       connection.size() + "Transfer-Encoding: chunked\r\n"sv.size() + "Date: \r\n"sv.size() +
                       date.size() + "Content-Length: \r\n"sv.size() + length_text.size() + 2 +
                       chunk_size.size() + 2 + (body_behind ? body.size() : 0);
    for (const auto& f : fields) most += f.name.size() + ": \r\n"sv.size() + f.value.size();
    out.resize(most);
    char* at = out.data();
    const auto put = [&at](std::string_view s) { at = std::copy(s.begin(), s.end(), at); };
    put(version);
    put(code_text);
    put(" "sv);
    if (!text.empty()) {
        put(text);
    } else {
        put("status code "sv);
        put(code_text);
    }
    put("\r\n"sv);
    for (const auto& f : fields) {
        put(f.name);
        put(": "sv);
        put(f.value);
        put("\r\n"sv);
    }
    put(connection);
    if (chunked) put("Transfer-Encoding: chunked\r\n"sv);
    if (!date.empty()) {
        put("Date: "sv);
        put(date);
        put("\r\n"sv);
    }
    if (length) {
        put("Content-Length: "sv);
        put(length_text);
        put("\r\n"sv);
    }
    put("\r\n"sv);
    if (chunked) {
        put(chunk_size);
        put("\r\n"sv);
        framed.tail = chunked_body_end;
    }
    if (body_behind) put(body);
    out.resize(static_cast<std::size_t>(at - out.data()));
    if (body_apart && w.body_shared()) {
        framed.shared_body = w.take_shared_body();
    } else if (body_apart) {
        framed.body = w.take_body();
    }
}

}  // namespace platform

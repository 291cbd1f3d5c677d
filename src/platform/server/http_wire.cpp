#include "platform/server/http_wire.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/container/small_vector.hpp>

#include "platform/base/output.hpp"
#include "platform/formats/console_text.hpp"
#include "platform/formats/form_body.hpp"
#include "platform/server/http_date.hpp"
#include "platform/server/request_target.hpp"

namespace platform {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Replies that body sizes up to this are sent with a Content-Length; longer ones in chunks.
constexpr std::size_t max_unchunked_body = 2048;

// ---- Canned replies for requests the service never sees ---------------------------------------

std::string canned_reply(int status, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += status_text(status);
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
    out += http_date_now();
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
    return out;
}

std::string bad_request() {
    return canned_reply(400, "400 Bad Request");
}
std::string head_too_large() {
    return canned_reply(431, "431 Request Header Fields Too Large");
}
std::string unsupported_encoding() {
    return canned_reply(501, "Unsupported transfer encoding");
}

// What a header field costs beyond its bytes: the field record, and a share of the list's slack.
constexpr std::size_t field_overhead = sizeof(Headers::Field) * 3 / 2;

// A plain loop: find_first_of with a set of two calls memchr once per byte of `s`.
bool holds_line_break(std::string_view s) {
    return std::ranges::any_of(s, [](char c) { return c == '\r' || c == '\n'; });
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

// A Transfer-Encoding other than chunked alone cannot be framed.
bool unsupported_transfer_encoding(const Headers& headers) {
    const auto te = headers.get("Transfer-Encoding");
    if (!te) return false;
    return !iequals(*te, "chunked") || headers.count("Transfer-Encoding") > 1;
}

// The checks the parser leaves to us: the Host field.
bool valid_head(const Request& r) {
    const std::size_t hosts = r.headers.count("Host");
    if (hosts > 1) return false;
    if (hosts == 0) return r.version < 11 || r.method == "CONNECT";
    return valid_host_header(*r.headers.get("Host"));
}

// Beast asserts that it is fed at least 5 bytes once the last chunk of a body has begun, so a body
// that opens with "0\r\n" and goes on one byte later would end a debug build. For such a short
// start (a size line of zeros, ended by CRLF) Beast only ever asks for more, so we ask instead.
bool last_chunk_cut_short(std::string_view unread) {
    if (unread.size() >= 5 || !unread.starts_with('0')) return false;
    const auto cr = unread.find('\r');
    if (cr == std::string_view::npos || cr + 1 >= unread.size() || unread[cr + 1] != '\n') return false;
    const auto size = unread.substr(0, unread.find_first_not_of("0123456789abcdefABCDEF"));
    return size.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

// ---- The request parser -----------------------------------------------------------------------

// Collects the request line and fields into a Request and hands body bytes to a form reader as
// they arrive, so no body is ever held beyond what the form reader keeps.
struct RequestReader::Parser : http::basic_parser<true> {
    Parser(Request& request, HeldMemory& held) : request_(request), held_(held) {}

    std::optional<FormBodyReader> form;
    bool over_budget = false;  // the head could not be held within the memory budget
    std::size_t chunk_headers = 0;

private:
    using sv = boost::beast::string_view;

    void on_request_impl(http::verb, sv method, sv target, int version, error_code&) override {
        request_.method.assign(method);
        request_.target.assign(target);
        request_.version = static_cast<unsigned>(version);
        // The query is held twice: in the target and on its own.
        head_cost_ = method.size() + 2 * target.size();
    }
    void on_response_impl(int, sv, int, error_code&) override {}
    void on_field_impl(http::field, sv name, sv value, error_code&) override {
        head_cost_ += field_overhead + name.size() + value.size();
        request_.headers.add(std::string(name), std::string(value));
    }
    // The head is counted once it is parsed, in one step: it is parsed in one call from bytes
    // already received, so nothing is held meanwhile that the budget would not see.
    void on_header_impl(error_code& ec) override {
        if (!hold(head_cost_, ec)) return;
        form.emplace(request_.method, request_.headers.get("Content-Type"), &held_);
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(sv body, error_code&) override {
        take(std::string_view(body.data(), body.size()));
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, sv, error_code&) override { ++chunk_headers; }
    std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override {
        take(std::string_view(body.data(), body.size()));
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    void take(std::string_view body) {
        request_.body_size += body.size();
        if (form) form->feed(body);
    }

    bool hold(std::size_t n, error_code& ec) {
        if (held_.add(n)) return true;
        over_budget = true;
        ec = http::error::header_limit;
        return false;
    }

    Request& request_;
    HeldMemory& held_;
    std::size_t head_cost_ = 0;
};

RequestReader::RequestReader() = default;
RequestReader::~RequestReader() = default;

RequestReader::Step RequestReader::next(std::string_view unread, std::size_t& used) {
    used = 0;
    if (parser_) return read_body(unread, used);
    // Find the end of the head ourselves: the parser's own header limit is not exact.
    const std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    const std::size_t window = std::min(unread.size(), max_request_head);
    const std::size_t end = unread.substr(0, window).find("\r\n\r\n", from);
    if (end != std::string_view::npos) {
        scanned_ = 0;
        return parse_head(unread, end + 4, used);
    }
    if (unread.size() >= max_request_head) return reject(head_too_large());
    scanned_ = unread.size();
    return Step::need_more;
}

RequestReader::Step RequestReader::parse_head(std::string_view unread, std::size_t head_size,
                                              std::size_t& used) {
    request_.emplace();
    parser_ = std::make_unique<Parser>(*request_, held_);
    parser_->header_limit(static_cast<std::uint32_t>(max_request_head + 1024));
    parser_->body_limit(boost::none);
    parser_->eager(false);
    error_code ec;
    std::size_t n = 0;
    try {
        n = parser_->put(boost::asio::buffer(unread.data(), head_size), ec);
    } catch (const std::exception&) {
        ec = http::error::bad_value;
    }
    if (parser_->over_budget) return reject(over_budget_reply());
    if (ec || !parser_->is_header_done()) return reject(bad_request());
    used = n;
    if (unsupported_transfer_encoding(request_->headers)) return reject(unsupported_encoding());
    if (!valid_head(*request_) ||
        !parse_request_target(request_->method, request_->target, request_->path, request_->raw_query))
        return reject(bad_request());
    keep_alive_ = parser_->keep_alive();
    // An HTTP/1.0 request cannot carry a transfer coding: its framing is not to be trusted for a
    // request after it.
    if (request_->version < 11 && request_->headers.count("Transfer-Encoding") > 0) keep_alive_ = false;
    if (parser_->is_done()) return finish();
    if (const auto length = parser_->content_length(); length && parser_->form) {
        parser_->form->expect_length(*length);
        if (parser_->form->refused()) return refuse_body();
    }
    if (const auto expect = request_->headers.get("Expect");
        expect && request_->version >= 11 && iequals(*expect, "100-continue"))
        return Step::send_continue;
    std::size_t body_used = 0;
    const Step step = read_body(unread.substr(used), body_used);
    used += body_used;
    return step;
}

RequestReader::Step RequestReader::read_body(std::string_view unread, std::size_t& used) {
    parser_->eager(true);
    while (!parser_->is_done()) {
        const std::string_view data = unread.substr(used);
        error_code ec;
        std::size_t n = 0;
        // Only the first size line of a body can start the input: later ones follow the CRLF that
        // ends the chunk before them.
        if (!data.empty() &&
            !(parser_->chunked() && parser_->chunk_headers == 0 && last_chunk_cut_short(data))) {
            try {
                n = parser_->put(boost::asio::buffer(data.data(), data.size()), ec);
            } catch (const std::exception&) {
                ec = http::error::bad_chunk;
            }
        } else {
            ec = http::error::need_more;
        }
        used += n;
        if (parser_->form) {
            if (parser_->form->over_budget()) return reject(over_budget_reply());
            if (parser_->form->refused()) return refuse_body();
        }
        if (ec == http::error::need_more) {
            // Chunk framing that does not fit a read is not a body we can frame.
            if (unread.size() - used > read_chunk) return reject(bad_request());
            return Step::need_more;
        }
        if (ec) return reject(bad_request());
    }
    return finish();
}

RequestReader::Step RequestReader::finish() {
    body_left_unread_ = false;
    if (auto& form = parser_->form) {
        request_->body_form = form->finish();
        if (form->over_budget()) return reject(over_budget_reply());
        request_->body_form_error = form->fault();
    }
    parser_.reset();
    return Step::ready;
}

// The request goes to the handler with its form refused, and the rest of its body is not read.
RequestReader::Step RequestReader::refuse_body() {
    request_->body_form_error = parser_->form->fault();
    parser_.reset();
    keep_alive_ = false;
    body_left_unread_ = true;
    return Step::ready;
}

RequestReader::Step RequestReader::reject(std::string reply) {
    parser_.reset();
    request_.reset();
    held_.release();
    scanned_ = 0;
    rejection_ = std::move(reply);
    return Step::reject;
}

std::string over_budget_reply() {
    return canned_reply(503, "503 Service Unavailable");
}

Request RequestReader::take() {
    Request r = std::move(*request_);
    request_.reset();
    return r;
}

namespace {

// The failure line of handler code, or of a reply it left that cannot be sent.
void log_failure(const Request& r, std::string_view remote, std::string_view what) {
    std::string line = "http: panic serving " + std::string(remote) + ": ";
    append_console_text(line, what);
    line += "\nhandler for ";
    append_console_text(line, r.method);
    line += ' ';
    if (r.console_target.empty()) {
        append_console_text(line, r.target);
    } else {
        line += r.console_target;
    }
    line += '\n';
    log(line);
}

}  // namespace

bool call_handler(const std::function<void()>& f, const Request& r, std::string_view remote) {
    std::string what;
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown failure";
    }
    log_failure(r, remote, what);
    return false;
}

// ---- One request on a connection --------------------------------------------------------------

ServedRequest::ServedRequest(Request request, bool keep_alive, ServerResponse::Later later)
    : request_(std::move(request)), response_(std::move(later)), close_(!keep_alive) {}

ServedRequest::Next ServedRequest::serve(const Handler& handler) {
    if (!call_handler([&] { handler(response_, request_); }, request_, request_.remote_address))
        return Next::close;
    if (response_.deferred()) return Next::wait;
    return answered();
}

ServedRequest::Next ServedRequest::resume(const LaterReply::Finish& finish) {
    if (!finish) return Next::close;
    if (!call_handler([&] { finish(response_, request_); }, request_, request_.remote_address))
        return Next::close;
    return answered();
}

ServedRequest::Next ServedRequest::answered() {
    FramedReply framed = frame_reply(request_, response_, close_);
    if (framed.error) {
        log_failure(request_, request_.remote_address, framed.error.message());
        return Next::close;
    }
    reply_ = std::move(framed);
    return Next::send;
}

// ---- Framing a reply --------------------------------------------------------------------------

FramedReply frame_reply(const Request& r, RecordedResponse& w, bool& close) {
    const auto failed = [](Error e) {
        FramedReply framed;
        framed.error = std::move(e);
        return framed;
    };
    using namespace std::string_view_literals;
    const Headers& set = w.sent_headers();
    const int status = w.status();
    const bool head = r.method == "HEAD";
    const bool body_allowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
    const std::string& body = w.body();

    if (const auto c = set.get("Connection"); c && has_token(*c, "close")) close = true;

    struct Line {
        std::string name;
        std::string_view value;
    };
    boost::container::small_vector<Line, 8> fields;
    for (const auto& f : set.fields()) fields.push_back({canonical_header_name(f.name), f.value});
    // Sorted by name, fields of one name kept in order: an insertion sort, since a reply has a
    // handful of fields and std::stable_sort would allocate a buffer for them.
    for (std::size_t i = 1; i < fields.size(); ++i)
        for (std::size_t j = i; j > 0 && fields[j].name < fields[j - 1].name; --j)
            std::swap(fields[j], fields[j - 1]);
    const auto has = [&](std::string_view name) {
        return std::ranges::any_of(fields, [&](const auto& f) { return f.name == name; });
    };
    const bool has_length = has("Content-Length");
    // A field that breaks the head's lines, or a length the body does not have, would make the
    // client read the rest of the stream as something it is not.
    const bool body_sent = !head && body_allowed;
    for (const auto& f : fields) {
        if (holds_line_break(f.name) || holds_line_break(f.value))
            return failed(Error("reply header " + f.name + " holds CR or LF"));
        if (f.name != "Content-Length" || (!body_sent && body.empty())) continue;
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
    std::string out;
    out.reserve(160 + (body_apart ? 0 : body.size()));
    out += r.version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv;
    char code[8];
    const auto [end, _] = std::to_chars(code, code + sizeof code, status);
    out.append(code, end);
    out += ' ';
    if (const auto text = status_text(status); !text.empty())
        out += text;
    else
        out.append("status code "sv).append(code, end);
    out += "\r\n"sv;
    for (const auto& f : fields) out.append(f.name).append(": "sv).append(f.value).append("\r\n"sv);
    if (r.version >= 11) {
        if (close && !has("Connection")) out += "Connection: close\r\n"sv;
    } else if (!close && (length || has_length || head)) {
        out += "Connection: keep-alive\r\n"sv;
    } else {
        close = true;
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n"sv;
    if (!has("Date")) out.append("Date: "sv).append(http_date_now()).append("\r\n"sv);
    if (length) {
        char digits[24];
        const auto [e, ec] = std::to_chars(digits, digits + sizeof digits, *length);
        out.append("Content-Length: "sv).append(digits, e).append("\r\n"sv);
    }
    out += "\r\n"sv;
    FramedReply framed;
    if (!head && body_allowed) {
        if (chunked) {
            char size[20];
            const auto [e, ec] = std::to_chars(size, size + sizeof size, body.size(), 16);
            out.append(size, e).append("\r\n"sv);
            framed.tail = "\r\n0\r\n\r\n"sv;
        }
        if (body_apart) {
            framed.body = w.take_body();
        } else {
            out += body;
        }
    }
    framed.bytes = std::move(out);
    return framed;
}

}  // namespace platform

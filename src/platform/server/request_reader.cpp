// The request reader: heads found in a connection's bytes and read (the plain form by our own parser,
// any other by Beast's), then checked, the body streamed to a form reader.
#include "platform/server/request_reader.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/base/ascii.hpp"
#include "platform/formats/form_body.hpp"
#include "platform/server/refusal_replies.hpp"
#include "platform/server/request_head.hpp"
#include "platform/server/request_target.hpp"

namespace platform {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// What a header field costs beyond its bytes: the field record, and a share of the list's slack.
constexpr std::size_t field_overhead = sizeof(RequestHeaders::Field) * 3 / 2;

// A Transfer-Encoding other than chunked alone cannot be framed.
bool unsupported_transfer_encoding(const RequestHeaders& headers) {
    const auto te = headers.get("Transfer-Encoding");
    if (!te) return false;
    return !iequals(*te, "chunked") || headers.count("Transfer-Encoding") > 1;
}

// The checks the parser leaves to us: the Host field.
bool valid_head(const Request& r, std::size_t hosts, std::optional<std::string_view> host) {
    if (hosts > 1) return false;
    if (hosts == 0) return r.version < 11 || r.method == "CONNECT";
    return valid_host_header(*host);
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

// Collects the request line and fields into its Request and hands body bytes to a form reader as
// they arrive, so no body is ever held beyond what the form reader keeps. The request lives here,
// made with the parser, so that a connection between requests holds neither.
struct RequestReader::Parser : http::basic_parser<true> {
    explicit Parser(HeldMemory& held) : held_(held) {}

    Request request;
    std::optional<FormBodyReader> form;
    bool done = false;         // the request is whole (or its body refused): take() it
    bool over_budget = false;  // the head could not be held within the memory budget
    std::size_t chunk_headers = 0;

private:
    using sv = boost::beast::string_view;

    void on_request_impl(http::verb, sv method, sv target, int version, error_code&) override {
        request.method.assign(method);
        request.target.assign(target);
        request.version = static_cast<unsigned>(version);
        // The head is held as received, and the query twice more: in the target and on its own.
        head_cost_ = request.head_text.size() + method.size() + 2 * target.size();
    }
    void on_response_impl(int, sv, int, error_code&) override {}
    void on_field_impl(http::field, sv name, sv value, error_code&) override {
        head_cost_ += field_overhead;
        request.headers.add(held_text(name), held_text(value));
    }
    // The text as a view of the request's own bytes: where the parser gives it from its own
    // buffer rather than from the head (a folded value), a copy.
    std::string_view held_text(sv text) {
        const std::string_view view(text.data(), text.size());
        const auto& head = request.head_text;
        if (view.empty()) return {};
        if (view.data() >= head.data() && view.data() + view.size() <= head.data() + head.size()) return view;
        head_cost_ += sizeof(std::string) + view.size();
        return request.value_copies.emplace_front(view);
    }
    // The head is counted once it is parsed, in one step: it is parsed in one call from bytes
    // already received, so nothing is held meanwhile that the budget would not see.
    void on_header_impl(error_code& ec) override {
        if (!hold_head(request.headers.get("Content-Type"))) ec = http::error::header_limit;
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

public:
    void take(std::string_view body) {
        request.body_size += body.size();
        if (form) form->feed(body);
    }

    // A head read without the parser costs what the callbacks above count for it: it has no
    // folded value, so no copies.
    bool hold_plain_head(std::optional<std::string_view> content_type) {
        head_cost_ = request.head_text.size() + request.method.size() + 2 * request.target.size() +
                     request.headers.fields().size() * field_overhead;
        return hold_head(content_type);
    }

private:
    bool hold_head(std::optional<std::string_view> content_type) {
        if (!held_.add(head_cost_)) {
            over_budget = true;
            return false;
        }
        form.emplace(request.method, content_type, &held_);
        return true;
    }

    HeldMemory& held_;
    std::size_t head_cost_ = 0;
};

// Storage for a parser. A request's parser is made in the storage of one whose request was
// taken, kept per thread, rather than allocated for each request; it holds nothing between
// requests, and a connection waiting for its next request holds none.
struct RequestReader::ParserSlot {
    std::optional<Parser> parser;
};

// The spares of a thread: more than the requests a loop thread reads at once, mostly one.
struct RequestReader::SpareSlots {
    std::array<std::unique_ptr<ParserSlot>, 8> slots;
    std::size_t count = 0;
};

RequestReader::SpareSlots& RequestReader::spare_slots() {
    thread_local SpareSlots spare;
    return spare;
}

void RequestReader::make_thread_state() {
    (void)spare_slots();
    make_spare_buffers();
}

RequestReader::RequestReader(HeadParser heads) : own_head_(heads == HeadParser::own_first) {}
RequestReader::~RequestReader() = default;

void RequestReader::drop_parser() {
    if (parser_ == nullptr) return;
    slot_->parser.reset();
    parser_ = nullptr;
    SpareSlots& spare = spare_slots();
    if (spare.count < spare.slots.size()) spare.slots[spare.count++] = std::move(slot_);
    slot_.reset();
}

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
    if (!slot_) {
        SpareSlots& spare = spare_slots();
        slot_ = spare.count == 0 ? std::make_unique<ParserSlot>() : std::move(spare.slots[--spare.count]);
    }
    parser_ = &slot_->parser.emplace(held_);
    Request& request = parser_->request;
    // The request's fields are views of its own copy of the head: the connection's buffer moves
    // its bytes as it reads more, while a reply finished later still reads the request.
    request.take_spare_buffers();
    request.head_text.assign(unread.data(), unread.data() + head_size);
    // A head in the plain form is read without Beast's parser, which reads any other from the
    // same bytes, and its body is counted down here. (Measured per POST /test under callgrind:
    // 35,180 instructions with Beast's parser reading every head, 33,624 with this.)
    plain_body_ = false;
    if (own_head_) {
        std::optional<PlainHead> plain;
        try {
            plain = read_plain_head(std::string_view(request.head_text.data(), head_size), request);
        } catch (const std::exception&) {
            return reject(bad_request());
        }
        if (plain) {
            if (!parser_->hold_plain_head(plain->content_type)) return reject(over_budget_reply());
            used = head_size;
            plain_body_ = true;
            plain_left_ = plain->content_length.value_or(0);
            return head_read(unread, used, *plain, plain_left_ == 0);
        }
    }
    parser_->header_limit(static_cast<std::uint32_t>(max_request_head + 1024));
    parser_->body_limit(boost::none);
    parser_->eager(false);
    error_code ec;
    std::size_t n = 0;
    try {
        n = parser_->put(boost::asio::buffer(request.head_text.data(), head_size), ec);
    } catch (const std::exception&) {
        ec = http::error::bad_value;
    }
    if (parser_->over_budget) return reject(over_budget_reply());
    if (ec || !parser_->is_header_done()) return reject(bad_request());
    used = n;
    if (unsupported_transfer_encoding(request.headers)) return reject(unsupported_encoding());
    PlainHead head;
    // An HTTP/1.0 request cannot carry a transfer coding: its framing is not to be trusted for a
    // request after it.
    head.keep_alive =
        parser_->keep_alive() && !(request.version < 11 && request.headers.count("Transfer-Encoding") > 0);
    if (const auto length = parser_->content_length()) head.content_length = *length;
    head.hosts = request.headers.count("Host");
    head.host = request.headers.get("Host");
    head.expect = request.headers.get("Expect");
    return head_read(unread, used, head, parser_->is_done());
}

// The checks of a head either parser has read, then its body, if any.
RequestReader::Step RequestReader::head_read(std::string_view unread, std::size_t& used,
                                             const PlainHead& head, bool no_body) {
    Request& request = parser_->request;
    if (!valid_head(request, head.hosts, head.host) ||
        !parse_request_target(request.method, request.target, request.path, request.raw_query))
        return reject(bad_request());
    keep_alive_ = head.keep_alive;
    if (no_body) return finish();
    if (head.content_length && parser_->form) {
        parser_->form->expect_length(*head.content_length);
        if (parser_->form->refused()) return refuse_body();
    }
    if (head.expect && request.version >= 11 && iequals(*head.expect, "100-continue"))
        return Step::send_continue;
    std::size_t body_used = 0;
    const Step step = read_body(unread.substr(used), body_used);
    used += body_used;
    return step;
}

RequestReader::Step RequestReader::read_body(std::string_view unread, std::size_t& used) {
    if (plain_body_) return read_plain_body(unread, used);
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

// A body of a length the head gave, read as Beast's parser reads it: all that has come of it at
// once, the form's checks after each piece.
RequestReader::Step RequestReader::read_plain_body(std::string_view unread, std::size_t& used) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(plain_left_, unread.size()));
    if (n != 0) {
        parser_->take(unread.substr(0, n));
        plain_left_ -= n;
        used = n;
    }
    if (parser_->form) {
        if (parser_->form->over_budget()) return reject(over_budget_reply());
        if (parser_->form->refused()) return refuse_body();
    }
    if (plain_left_ != 0) return Step::need_more;
    return finish();
}

RequestReader::Step RequestReader::finish() {
    body_left_unread_ = false;
    if (auto& form = parser_->form) {
        parser_->request.body_form = form->finish();
        parser_->request.form_text = form->take_text();
        if (form->over_budget()) return reject(over_budget_reply());
        parser_->request.body_form_error = form->fault();
    }
    parser_->done = true;
    return Step::ready;
}

// The request goes to the handler with its form refused, and the rest of its body is not read.
RequestReader::Step RequestReader::refuse_body() {
    parser_->request.body_form_error = parser_->form->fault();
    parser_->done = true;
    keep_alive_ = false;
    body_left_unread_ = true;
    return Step::ready;
}

RequestReader::Step RequestReader::reject(std::string reply) {
    drop_parser();
    held_.release();
    scanned_ = 0;
    rejection_ = std::move(reply);
    return Step::reject;
}

bool RequestReader::in_body() const {
    return parser_ != nullptr && !parser_->done;
}

Request RequestReader::take() {
    Request r = std::move(parser_->request);
    drop_parser();
    return r;
}

}  // namespace platform

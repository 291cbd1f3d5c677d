/*
 * Turns heads and whole requests into plain records and lines of text, so that two parsers can be
 * compared with ==. Beast's parser fills a ReadHead through callbacks; the plain one fills a
 * Request that is copied across, with an impossible entry added where it breaks a rule. A course
 * drives one RequestReader through the input step by step, after the thread's spare buffers are
 * dropped.
 */
#include "support/head_parsers.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "platform/server/request_head.hpp"

namespace platform {

namespace http = boost::beast::http;

namespace {

// Records what Beast's parser gives for a request head.
class HeadRecorder : public http::basic_parser<true> {
public:
    // The callbacks copy the method, target and fields, as the views they get last only as long as
    // the parser's input. beast_head() adds the keep-alive, length and chunked members after the
    // parse.
    ReadHead head;

private:
    using sv = boost::beast::string_view;
    using error_code = boost::system::error_code;

    void on_request_impl(http::verb, sv method, sv target, int version, error_code&) override {
        head.method.assign(method.data(), method.size());
        head.target.assign(target.data(), target.size());
        head.version = static_cast<unsigned>(version);
    }
    void on_response_impl(int, sv, int, error_code&) override {}
    void on_field_impl(http::field, sv name, sv value, error_code&) override {
        head.fields.emplace_back(std::string(name.data(), name.size()),
                                 std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(sv body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override { return body.size(); }
    void on_finish_impl(error_code&) override {}
};

// Appends the parts (one by one: GCC 12 warns, wrongly, of overlapping copies in chains of +).
template <class... Parts>
void add(std::string& out, const Parts&... parts) {
    (out.append(std::string_view(parts)), ...);
}

// Writes bytes outside printable ASCII, quotes and backslashes in hex, so that a line stays one
// line and different bytes never look alike: a line feed gives \x0a, a quote \x22.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\') {
            static constexpr char hex[] = "0123456789abcdef";
            const char escape[] = {'\\', 'x', hex[b >> 4], hex[b & 15], 0};
            add(out, escape);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// A reply with its Date left out: two readers' replies may be made in different seconds.
std::string without_date(std::string reply) {
    // The 8 is the length of the line break and "Date: ", so the name stays and only the value
    // goes. The second search starts past that line break, to find the one that ends this line.
    const auto at = reply.find("\r\nDate: ");
    if (at != std::string::npos) reply.erase(at + 8, reply.find("\r\n", at + 2) - (at + 8));
    return reply;
}

// The reader is asked as well, since keep-alive and an unread body are its answers. Fields keep
// their order, so a reordering shows as a difference.
std::string describe(const Request& r, const RequestReader& reader) {
    std::string out = "request ";
    add(out, quoted(r.method), " ", quoted(r.target), " ", std::to_string(r.version), " path ",
        quoted(r.path), " query ", quoted(r.raw_query), " fields");
    for (const auto& f : r.headers.fields()) add(out, " ", quoted(f.name), ":", quoted(f.value));
    add(out, " body ", std::to_string(r.body_size), " form");
    for (const auto& [name, value] : r.body_form) add(out, " ", quoted(name), "=", quoted(value));
    if (r.body_form_error)
        add(out, " form error ", r.body_form_error->too_large ? "too large " : "",
            quoted(r.body_form_error->what));
    add(out, reader.keep_alive() ? " keep-alive" : " close");
    if (reader.body_left_unread()) add(out, " body left unread");
    return out;
}

}  // namespace

std::string describe(const ReadHead& head) {
    std::string out;
    add(out, quoted(head.method), " ", quoted(head.target), " ", std::to_string(head.version));
    for (const auto& [name, value] : head.fields) add(out, " ", quoted(name), ":", quoted(value));
    out += head.keep_alive ? " keep-alive" : " close";
    if (head.content_length) add(out, " length ", std::to_string(*head.content_length));
    if (head.chunked) out += " chunked";
    return out;
}

std::optional<ReadHead> beast_head(std::string_view head) {
    HeadRecorder parser;
    parser.header_limit(static_cast<std::uint32_t>(max_request_head + 1024));
    // Otherwise a large Content-Length would fail the head against Beast's default body limit,
    // though no body is read here.
    parser.body_limit(boost::none);
    // Not eager, put() stops at the end of the head, and the check of `used` below then refuses a
    // head with bytes after it.
    parser.eager(false);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec || !parser.is_header_done() || used != head.size()) return std::nullopt;
    parser.head.keep_alive = parser.keep_alive();
    if (const auto length = parser.content_length()) parser.head.content_length = *length;
    parser.head.chunked = parser.chunked();
    return parser.head;
}

// Where the parser breaks a promise, the result gets a method or field name with spaces in it,
// which no valid head has, so a comparison with Beast's reading fails.
std::optional<ReadHead> plain_head(std::string_view head) {
    Request request;
    const auto plain = read_plain_head(head, request);
    if (!plain) {
        // Declining leaves the request as it was, for Beast's parser to fill.
        if (!request.method.empty() || !request.target.empty() || !request.headers.empty())
            return ReadHead{"left filled", "", 0, {}, false, std::nullopt, false};
        return std::nullopt;
    }
    ReadHead read;
    read.method = request.method;
    read.target = request.target;
    read.version = request.version;
    for (const auto& f : request.headers.fields()) {
        // Every field is a view of the head itself.
        if (!f.value.empty() &&
            (f.value.data() < head.data() || f.value.data() + f.value.size() > head.data() + head.size()))
            read.fields.emplace_back("not in the head", "");
        read.fields.emplace_back(std::string(f.name), std::string(f.value));
    }
    // The fields it notes for the reader are those the reader would find.
    const auto& fields = request.headers;
    if (plain->hosts != fields.count("Host") || plain->host != fields.get("Host") ||
        plain->expect != fields.get("Expect") || plain->content_type != fields.get("Content-Type"))
        read.fields.emplace_back("noted fields not as found", "");
    // `chunked` is not copied and stays false: a chunked head accepted here would differ from
    // Beast's reading.
    read.keep_alive = plain->keep_alive;
    read.content_length = plain->content_length;
    return read;
}

namespace {

std::vector<std::string> course_here(std::string_view input, std::size_t read_size,
                                     RequestReader::HeadParser heads) {
    // A size of 0 would take nothing from the input and loop without end.
    read_size = std::max<std::size_t>(read_size, 1);
    std::vector<std::string> course;
    RequestReader reader(heads);
    std::string received;
    for (;;) {
        std::size_t used = 0;
        const RequestReader::Step step = reader.next(received, used);
        // Used bytes go before more are added, so that unused ones, such as a second request sent
        // right behind the first, lead the next call.
        received.erase(0, used);
        std::string line = "used ";
        add(line, std::to_string(used), " held ", std::to_string(reader.held().held()));
        switch (step) {
            case RequestReader::Step::need_more:
                add(line, " need more");
                course.push_back(line);
                // At 10 bytes a read, an input of 25 arrives as 10, 10 and 5; a need for more
                // after that ends the course.
                if (input.empty()) return course;
                {
                    const std::size_t n = std::min(read_size, input.size());
                    received.append(input.substr(0, n));
                    input.remove_prefix(n);
                }
                break;
            case RequestReader::Step::send_continue:
                add(line, " continue");
                course.push_back(line);
                break;
            case RequestReader::Step::reject:
                add(line, " reject ", quoted(without_date(reader.rejection())));
                course.push_back(line);
                return course;
            case RequestReader::Step::ready: {
                const Request request = reader.take();
                add(line, " ", describe(request, reader));
                course.push_back(line);
                reader.request_done();
                // The rest of an unread body would be taken for the next request, so the course
                // ends here.
                if (!reader.keep_alive() || reader.body_left_unread()) return course;
                break;
            }
        }
    }
}

// Drops the spare buffers of this thread: the memory held counts the capacity of the spares a
// request takes, which depends on the requests read on the thread before.
void drop_spare_buffers() {
    // Each pass takes a spare and lets it go; a capacity of 0 tells that none was left.
    while (spare_text().capacity() != 0) {
    }
    while (spare_form_fields().capacity() != 0) {
    }
    for (;;) {
        Request request;
        request.take_spare_buffers();
        if (request.headers.release().capacity() == 0) break;
    }
}

}  // namespace

// Dropping the spares first lets two courses on one thread be compared line by line: buffers left
// by the first could otherwise change the held figures of the second.
std::vector<std::string> reader_course(std::string_view input, std::size_t read_size,
                                       RequestReader::HeadParser heads) {
    drop_spare_buffers();
    return course_here(input, read_size, heads);
}

}  // namespace platform

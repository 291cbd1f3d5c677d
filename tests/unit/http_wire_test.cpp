// The request reader and reply framing, driven through the in-process replay of a connection:
// request bytes in, reply bytes out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/formats/query.hpp"
#include "platform/server/cookies.hpp"
#include "platform/server/request_reader.hpp"
#include "support/forms.hpp"
#include "support/http_replay.hpp"

namespace {

using platform::Request;
using platform::Response;

// Answers by path: what a handler may leave in its reply.
void handler(Response& w, Request& r) {
    if (r.path == "/hello") {
        w.write("hello");
    } else if (r.path.starts_with("/len/")) {
        // "/len/" is five characters, so "/len/2049" leaves "2049" and writes 2049 bytes.
        // std::stoul throws when no digit follows, so paths of this kind need a number.
        w.write(std::string(std::stoul(r.path.substr(5)), 'x'));
    } else if (r.path.starts_with("/shared/")) {
        auto shared = std::make_shared<platform::SharedBytes>();
        shared->bytes.assign(std::stoul(r.path.substr(8)), 'x');
        w.write(platform::SharedBody(std::move(shared)));
    } else if (r.path.starts_with("/shared-then-more/")) {
        auto shared = std::make_shared<platform::SharedBytes>();
        // One byte fewer than asked is shared and the write below adds the last, so the total
        // still equals the number in the path: 2049 gives 2048 shared bytes and one more. A size
        // of 0 would wrap around in the subtraction, so it must not be requested here.
        shared->bytes.assign(std::stoul(r.path.substr(18)) - 1, 'x');
        w.write(platform::SharedBody(std::move(shared)));
        w.write("x");
    } else if (r.path == "/body") {
        w.write("body " + std::to_string(r.body_size));
    } else if (r.path == "/value-cr") {
        w.header().set("X-Note", "a\rb");
        w.write("hello");
    } else if (r.path == "/value-lf") {
        w.header().set("X-Note", "a\nInjected: 1");
        w.write("hello");
    } else if (r.path == "/name-lf") {
        w.header().set("X\nNote", "a");
        w.write("hello");
    } else if (r.path.starts_with("/length/")) {
        // The rest of the path becomes the field as text, without conversion, so that a case can
        // announce a wrong length or, with "5x", something that is no number.
        w.header().set("Content-Length", r.path.substr(8));
        w.write("hello");
    } else if (r.path == "/created") {
        w.header().set("X-Note", "made");
        w.write_header(201);
        w.write("made");
    } else if (r.path == "/fields") {
        // Added out of order and in mixed case: the reply must show X-A ahead of X-B, and the two
        // X-B values in the order they were added, 2 and then 3.
        w.header().add("x-b", "2");
        w.header().add("X-A", "1");
        w.header().add("x-b", "3");
        w.header().set("x-gone", "0");
        // Set in lower case and removed in upper case: the field must be missing from the reply,
        // which holds only if names match whatever their case.
        w.header().remove("X-GONE");
        // Values taken from the reply's own fields while the text holding them grows.
        w.header().add("x-copy-of-b-with-a-long-name", *w.header().get("X-B"));
        // get() yields the first of several values, so the copy holds "2", and set() replaces the
        // "1" added above: the reply carries a single X-A, with the value 2.
        w.header().set("x-a", *w.header().get("x-copy-of-b-with-a-long-name"));
        w.write("hello");
        // The expected reply has no X-Late: a field set once the body has been written no longer
        // reaches the head.
        w.header().set("X-Late", "after the status");
    } else if (r.path.starts_with("/empty-length/")) {
        // No body is written, so the announced length has nothing to disagree with; compare
        // "/length/", where five bytes are written.
        w.header().set("Content-Length", r.path.substr(14));
        w.write_header(200);
    } else {
        // With neither fields nor a body set, this reply shows whatever an earlier one might have
        // left behind.
        w.write_header(404);
    }
}

// The reply with each Date field's value replaced by "D". Not with std::regex: built with the
// sanitizers, GCC 12 warns of a maybe-uninitialized std::function inside it.
std::string without_dates(std::string_view reply) {
    // The leading line break ties the match to the start of a header line, so "Date: " in the
    // middle of a value is not taken for the field.
    constexpr std::string_view field = "\r\nDate: ";
    std::string out;
    // `from` is where the text not yet copied begins; `after` is the position just past the line
    // break that ended the last replaced value.
    std::size_t from = 0, after = 0;
    for (std::size_t at = reply.find(field); at != std::string_view::npos; at = reply.find(field, at + 1)) {
        const std::size_t value = at + field.size();
        const std::size_t end = reply.find('\r', value);
        if (end == std::string_view::npos) break;
        // Passed over: a match that shares its line break with the value just replaced, and a
        // value whose CR is not followed by LF. Their text is copied unchanged with the next
        // piece.
        if (at < after || reply.substr(end, 2) != "\r\n") continue;
        out.append(reply.substr(from, value - from)).append("D");
        // Copying resumes at the CR, so the line break survives. For "\r\nDate: Mon\r\nX", `value`
        // is 8 and `end` is 11; the output gets "\r\nDate: ", then "D", then "\r\nX".
        from = end;
        after = end + 2;
    }
    return out.append(reply.substr(from));
}

// The replies as one string, with each Date field's value replaced by "D".
std::string replies_to(std::string_view input, std::size_t read_size = platform::read_chunk) {
    // Replies are joined with nothing between them, so an expected text is the exact byte sequence
    // for the whole connection, and a connection closed without a reply gives an empty string.
    std::string all;
    for (const auto& reply : platform::serve_bytes(input, handler, read_size))
        all += without_dates(reply.bytes);
    return all;
}

// Often expected behind another reply: it comes out whole only if the request before was consumed
// to its exact end and the connection stayed open.
const std::string hello = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello";

// `fields` must end each of its lines with CRLF, since only the blank line is added here. Passing
// "" gives a request without Host, which HTTP/1.0 cases use and HTTP/1.1 refuses.
std::string get(std::string_view path, std::string_view version = "HTTP/1.1",
                std::string_view fields = "Host: t\r\n") {
    return "GET " + std::string(path) + " " + std::string(version) + "\r\n" + std::string(fields) + "\r\n";
}

// `input` is everything the client sends on one connection, possibly several requests; `replies`
// is everything it gets back, with dates replaced.
struct Case {
    const char* name;
    std::string input;
    std::string replies;
};

// Serves each input four times: once with the default read size, then 1, 7 and 2048 bytes at a
// time. Single bytes split every line break, chunk size and field across reads, which catches a
// reader that relies on finding them whole.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(replies_to(c.input), c.replies) << c.name;
        // The replies do not depend on how the input arrives.
        for (const std::size_t read_size : {1, 7, 2048})
            EXPECT_EQ(replies_to(c.input, read_size), c.replies) << c.name << ", read size " << read_size;
    }
}

// Up to 2048 bytes a body goes by length; one more and HTTP/1.1 gets a chunk, whose size is in
// hexadecimal: 801 is 2049 and bb8 is 3000. A second request placed behind one that ends the
// connection must get no reply, so its absence from the expected text is part of the check.
TEST(HttpWire, FramesRepliesByVersionMethodAndSize) {
    check({
        {"keep-alive by default", get("/hello") + get("/hello"), hello + hello},
        {"asked to close", get("/hello", "HTTP/1.1", "Host: t\r\nConnection: close\r\n") + get("/hello"),
         "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello"},
        {"2048 bytes carry a length", get("/len/2048"),
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x')},
        {"2049 bytes go in one chunk", get("/len/2049") + get("/hello"),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: D\r\n\r\n801\r\n" + std::string(2049, 'x') +
             "\r\n0\r\n\r\n" + hello},
        {"HEAD announces the length and sends no body",
         "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello"),
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\n" + hello},
        {"HEAD of a long body announces neither",
         "HEAD /len/2049 HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello"),
         "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n" + hello},
        {"HTTP/1.0 closes by default", get("/hello", "HTTP/1.0", "") + get("/hello", "HTTP/1.0", ""),
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello"},
        {"HTTP/1.0 asked to keep alive",
         get("/hello", "HTTP/1.0", "Connection: keep-alive\r\n") + get("/hello", "HTTP/1.0", ""),
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello"
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello"},
        {"HTTP/1.0 is never sent chunks", get("/len/2049", "HTTP/1.0", "Connection: keep-alive\r\n"),
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nDate: D\r\nContent-Length: 2049\r\n\r\n" +
             std::string(2049, 'x')},
        {"a length the body has", get("/length/5"),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: D\r\n\r\nhello"},
        // A connection's requests are served one after another in the room of the last.
        {"a reply keeps nothing of the one before",
         get("/created") + get("/len/3000") + get("/missing") + get("/len/3") + get("/hello"),
         "HTTP/1.1 201 Created\r\nX-Note: made\r\nDate: D\r\nContent-Length: 4\r\n\r\nmade"
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: D\r\n\r\nbb8\r\n" +
             std::string(3000, 'x') +
             "\r\n0\r\n\r\n"
             "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\n\r\n"
             "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\n\r\nxxx" +
             hello},
        {"fields named in canonical form, in order of name, then as added", get("/fields") + get("/hello"),
         "HTTP/1.1 200 OK\r\nX-A: 2\r\nX-B: 2\r\nX-B: 3\r\nX-Copy-Of-B-With-A-Long-Name: 2\r\nDate: "
         "D\r\nContent-Length: 5\r\n\r\nhello" +
             hello},
        {"an empty body may announce any length", "HEAD /empty-length/99 HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nDate: D\r\n\r\n"},
    });
}

// A body shared with other replies (a page kept rendered) goes out as the same bytes would, held
// apart or copied behind the head, in a chunk or by length, and for HEAD not at all.
TEST(HttpWire, FramesASharedBodyAsItsBytes) {
    // Swaps the three letters of "GET" for "HEAD" and leaves the rest of the request as it is.
    const auto head = [](const std::string& request) { return "HEAD" + request.substr(3); };
    // 2048 and 2049 stand on either side of the change from a length to a chunk.
    for (const std::string size : {"0", "5", "2048", "2049", "150000"}) {
        for (const auto& [version, fields] : std::vector<std::pair<std::string, std::string>>{
                 {"HTTP/1.1", "Host: t\r\n"},
                 {"HTTP/1.1", "Host: t\r\nConnection: close\r\n"},
                 {"HTTP/1.0", "Connection: keep-alive\r\n"}}) {
            const std::string plain = get("/len/" + size, version, fields);
            for (const std::string path : {"/shared/", "/shared-then-more/"}) {
                // The handler shares one byte fewer than the size, which 0 does not allow.
                if (path == "/shared-then-more/" && size == "0") continue;
                const std::string shared = get(path + size, version, fields);
                // The plain body of the same size serves as the expected text, so this test needs
                // no framing of its own. The /hello behind it also compares whether the connection
                // stays open: with "Connection: close" neither side may answer it.
                EXPECT_EQ(replies_to(shared + get("/hello")), replies_to(plain + get("/hello")))
                    << path << size << " " << version << " " << fields;
                EXPECT_EQ(replies_to(head(shared) + get("/hello")), replies_to(head(plain) + get("/hello")))
                    << "HEAD " << path << size << " " << version << " " << fields;
            }
        }
    }
}

TEST(HttpWire, ReadsBodiesByLengthAndInChunks) {
    // Six characters, hence the Content-Length of 6 below; the 3 is the size of the request body.
    // In the chunked case it is 1 byte "a" plus 2 bytes "bc": the extension ";x=y" and the chunk
    // framing do not count.
    const std::string body = "body 3";
    const std::string reply = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 6\r\n\r\n" + body;
    check({
        {"by length", "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/hello"),
         reply + hello},
        {"in chunks",
         "POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
         "chunked\r\n\r\n1\r\na\r\n2;x=y\r\nbc\r\n0\r\n\r\n" +
             get("/hello"),
         reply + hello},
        {"after 100-continue",
         "POST /body HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 100 Continue\r\n\r\n" + reply},
    });
}

// `text` is the reason phrase and `body` the message, kept apart because the 501 reply words them
// differently. The length is taken from `body`, so a new message needs no other change.
std::string canned(int status, std::string_view text, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: D\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(HttpWire, RefusesRequestsItCannotRead) {
    // Expected once even where a good request follows the bad one: after a refusal the connection
    // is closed and the rest of the input is not served.
    const std::string bad = canned(400, "Bad Request", "400 Bad Request");
    check({
        {"no Host", get("/hello", "HTTP/1.1", "") + get("/hello"), bad},
        {"two Hosts", get("/hello", "HTTP/1.1", "Host: a\r\nHost: b\r\n"), bad},
        {"a Host with a space", get("/hello", "HTTP/1.1", "Host: a b\r\n"), bad},
        {"a bare CR in a field", get("/hello", "HTTP/1.1", "Host: t\r\nX: a\rb\r\n"), bad},
        {"a bad chunk size", "POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         bad},
        {"a transfer coding other than chunked",
         "POST /body HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
         canned(501, "Not Implemented", "Unsupported transfer encoding")},
    });
}

TEST(HttpWire, TheHeadEndsWithinItsLimit) {
    // A field that brings the head, blank line included, to `size` bytes.
    const auto head_of = [](std::size_t size) {
        // This start is 33 bytes and the closing CRLF pair 4, so the filler is size - 37 and the
        // head comes to exactly `size`. A size under 37 would wrap around.
        const std::string start = "GET /hello HTTP/1.1\r\nHost: t\r\nX: ";
        return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    };
    // The limit is inclusive: a head of exactly max_request_head bytes is served, and a single
    // byte more gets 431.
    EXPECT_EQ(replies_to(head_of(platform::max_request_head)), hello);
    EXPECT_EQ(replies_to(head_of(platform::max_request_head + 1)),
              canned(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large"));
}

// The handler does run for these requests, but nothing of its reply may be sent, nor may the
// /hello behind it be answered. "hello" has five bytes, so lengths of 4 and 6 both disagree with
// it, for HEAD as well, although no body would go out. Replies sent earlier on the connection
// stand.
TEST(HttpWire, AReplyThatCannotBeFramedClosesTheConnectionWithoutIt) {
    check({
        {"CR in a value", get("/value-cr") + get("/hello"), ""},
        {"LF in a value", get("/value-lf") + get("/hello"), ""},
        {"LF in a name", get("/name-lf") + get("/hello"), ""},
        {"a length short of the body", get("/length/4") + get("/hello"), ""},
        {"a length past the body", get("/length/6") + get("/hello"), ""},
        {"a length that is no number", get("/length/5x") + get("/hello"), ""},
        {"a length the HEAD body has not", "HEAD /length/6 HTTP/1.1\r\nHost: t\r\n\r\n", ""},
        {"after replies that could", get("/hello") + get("/value-lf") + get("/hello"), hello},
    });
}

}  // namespace

namespace {

// Reads one request from the front of `input` and overwrites the bytes it used, as a
// connection's buffer reuses them for what it reads next.
Request read_one(platform::RequestReader& reader, std::string& input) {
    // Set by next() to the number of bytes the request took from the front of `input`; what lies
    // behind them belongs to the next request.
    std::size_t used = 0;
    EXPECT_EQ(reader.next(input, used), platform::RequestReader::Step::ready);
    Request r = reader.take();
    // Erasing alone would only shift the later bytes forward and could leave old text in place
    // behind them. Overwriting first means that a view still pointing into `input` shows '#' or
    // another request's text, and the checks fail.
    input.replace(0, used, std::string(used, '#'));
    input.erase(0, used);
    return r;
}

}  // namespace

// A request's fields and form are views: they stay its own while the connection reads the
// requests after it into the same buffer and a later request is read (a reply finished later
// reads its request then), and after the request moves; a folded value too.
TEST(HttpWire, ARequestKeepsItsFieldsWhileTheNextIsRead) {
    const std::string long_value(300, 'v');
    // Covers the three decodings a form needs: "%40" becomes "@", "+" becomes a space, and "e=" is
    // a field with an empty value.
    const std::string form = "sub=alice%40example.com&secret=s+t&e=";
    const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=m\r\n\r\nv\r\n--XyZ--\r\n";
    // The Cookie value continues on a second line that starts with a space; unfolded it reads
    // "a=0; oauth_flow=one".
    std::string input =
        "POST /a?q=1 HTTP/1.1\r\nHost: h\r\nCookie: a=0;\r\n oauth_flow=one\r\nX-Long: " + long_value +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form +
        "POST /b HTTP/1.1\r\nHost: h2\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
        "Content-Length: " +
        std::to_string(multipart.size()) + "\r\n\r\n" + multipart + "GET /c HTTP/1.1\r\nHost: h3\r\n\r\n";
    platform::RequestReader reader;
    // No request_done() comes between the first two reads: the reader goes on to the second
    // request while the first is still held, as when a reply is pending.
    const Request first = read_one(reader, input);
    Request second = read_one(reader, input);
    reader.request_done();
    // Moved before the third read, so its views have to survive both the change of owner and the
    // reuse of the input.
    const Request moved = std::move(second);
    const Request third = read_one(reader, input);
    reader.request_done();

    EXPECT_EQ(first.headers.get("Host"), "h");
    EXPECT_EQ(first.headers.get("x-long"), long_value);
    // A folded value comes unfolded from the parser's own buffer: the request keeps a copy.
    EXPECT_EQ(first.headers.get("Cookie"), "a=0; oauth_flow=one");
    EXPECT_EQ(platform::cookie_values(first.headers, "oauth_flow"), std::vector<std::string_view>{"one"});
    EXPECT_EQ(first.raw_query, "q=1");
    EXPECT_EQ(platform::copied(first.body_form),
              (platform::FormValues{{"sub", "alice@example.com"}, {"secret", "s t"}, {"e", ""}}));
    EXPECT_EQ(platform::form_value(first, "sub").text(), "alice@example.com");
    EXPECT_EQ(moved.headers.get("Host"), "h2");
    EXPECT_EQ(platform::copied(moved.body_form), (platform::FormValues{{"m", "v"}}));
    EXPECT_EQ(third.headers.get("Host"), "h3");
    // The third request has no body, so values here could only have come from the form read before
    // it.
    EXPECT_TRUE(third.body_form.empty());
    // Host, Cookie, X-Long, Content-Type and Content-Length: the continuation line counts as part
    // of Cookie, not as a field.
    EXPECT_EQ(first.headers.fields().size(), 5u);
}

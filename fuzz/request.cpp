// Raw bytes of a connection through the server's request reader, the multiplexer and the service's
// own dispatch (routes, logging, handlers). Every reply must be a well-formed HTTP/1.1 response
// that a client can frame: only the last one may run to the end of the connection.
//
// The first input byte picks how many bytes each read delivers, since a request split across
// reads takes other paths through the reader than one that arrives whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server.hpp"
#include "support/http_replay.hpp"

namespace http = boost::beast::http;

namespace {

[[noreturn]] void fail(const char* what, std::string_view reply) {
    std::fprintf(stderr, "%s:\n%.*s\n", what, static_cast<int>(reply.size()), reply.data());
    std::abort();
}

// The same handler chain the service runs, built once for the whole run.
const platform::Handler& dispatch() {
    static oauth_voq::server s(oauth_voq::read_settings());
    static const platform::ServeMux mux = oauth_voq::request_handler(s);
    static const platform::Handler handler = [](platform::Response& w, platform::Request& r) {
        mux.serve(w, r);
    };
    return handler;
}

// Checks that `reply` is one complete response; `last` allows a body that ends with the stream.
void check_reply(const platform::ReplayedReply& reply, bool last) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    parser.eager(true);
    parser.skip(reply.to_head);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(reply.bytes), ec);
    if (ec == http::error::need_more && last && parser.is_header_done() && !parser.chunked() &&
        !parser.content_length()) {
        parser.put_eof(ec);
    }
    if (ec) fail(("reply does not parse: " + ec.message()).c_str(), reply.bytes);
    if (!parser.is_done()) fail("reply is cut short", reply.bytes);
    if (used != reply.bytes.size()) fail("bytes after the reply", reply.bytes);
    const auto& res = parser.get();
    if (res.result_int() < 100 || res.result_int() > 599) fail("status out of range", reply.bytes);
    if (res.find(http::field::date) == res.end() && res.result_int() != 100)
        fail("reply without Date", reply.bytes);
}

constexpr std::size_t read_sizes[] = {1, 2, 3, 7, 16, 100, 1000, 4096, platform::read_chunk};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t read_size = read_sizes[data[0] % std::size(read_sizes)];
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto replies = platform::serve_bytes(input, dispatch(), read_size);
    for (std::size_t i = 0; i < replies.size(); ++i) check_reply(replies[i], i + 1 == replies.size());

    // However the input is cut into reads, the connection answers the same requests the same way.
    const auto whole = platform::serve_bytes(input, dispatch());
    if (whole.size() != replies.size()) fail("reads change the number of replies", input);
    return 0;
}

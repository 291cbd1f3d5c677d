// Our parser of plain request heads, against Beast's on the same bytes: a head it reads, Beast's
// reads the same way; a head it is not sure of, it leaves to Beast's. And the request reader does
// the same whichever of the two reads its heads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/head_parsers.hpp"

namespace {

using platform::RequestReader;

// One row of the tables below. The label is used only to name the row in a failure message, so it
// can be reworded freely; the verdict depends on the bytes alone.
struct Head {
    const char* what;
    // A std::string and not a C string, because some heads carry a NUL inside, where a C string
    // would end. Such a head must be built with its length given, or everything from the NUL on is
    // lost before any parser sees it.
    std::string bytes;
};

// A head alone, up to and including its blank line, as the head parsers take it. It announces 27
// bytes of body, so whoever appends a body and then another request must supply exactly 27 bytes
// first, or the reader takes the next request's opening bytes for body.
const std::string wrk_post =
    "POST /test HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 27\r\n\r\n";

// Agreement has two halves here: both parsers must accept each head, and what they make of it must
// be equal. No expected fields are written out, since Beast's result is the expectation; a new row
// therefore needs only a label and the bytes.
TEST(RequestHead, ReadsPlainHeadsAsBeastsParserDoes) {
    // Many rows sit just inside a border whose far side is in the next test. A length of 18 digits
    // is read, while one of 19 is left to Beast's parser. The names near the framing ones either
    // add a letter (Connections) or keep the length and change the last letter (Connectiom), so
    // matching by prefix or by length alone would mistake them. Their values, such as "x, y",
    // would not pass as a Connection value, so a mistaken match shows up as a refusal.
    const std::vector<Head> heads = {
        {"a load generator's POST", wrk_post},
        {"a browser's GET",
         "GET /index?x=%41&y HTTP/1.1\r\nHost: localhost:8080\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
         "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: keep-alive\r\n"
         "Cookie: oauth_flow=abc; theme=dark\r\nUpgrade-Insecure-Requests: 1\r\nSec-Fetch-Dest: document\r\n"
         "If-None-Match: \"abc\"\r\n\r\n"},
        {"no fields", "GET / HTTP/1.1\r\n\r\n"},
        {"HTTP/1.0, closed", "GET /a HTTP/1.0\r\nHost: h\r\n\r\n"},
        {"HTTP/1.0 kept alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"HTTP/1.0 asking for both",
         "GET /a HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n"},
        {"HTTP/1.1 closed", "GET /a HTTP/1.1\r\nHost: h\r\nconnection: CLOSE\r\n\r\n"},
        {"closed by Proxy-Connection", "GET /a HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n\r\n"},
        {"a method of any token", "M-SEARCH * HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"an absolute target", "GET http://h:1/p?q#f HTTP/1.1\r\nHost: h:1\r\n\r\n"},
        {"white space around values, tabs within",
         "GET / HTTP/1.1\r\nHost:h\r\nX-A: \t a\tb  c \t \r\nX-Empty:\r\nX-Blank:  \t \r\n\r\n"},
        {"names in any case, repeated", "GET / HTTP/1.1\r\nhost: h\r\nX-Y: 1\r\nx-y: 2\r\nX-Y: 3\r\n\r\n"},
        {"the fields the reader checks, repeated",
         "POST / HTTP/1.1\r\nHost: a\r\nexpect: 100-continue\r\nContent-Type: text/plain\r\nHOST: b\r\n"
         "Expect: x\r\ncontent-type: application/x-www-form-urlencoded\r\n\r\n"},
        {"a value of bytes from 0x80", "GET / HTTP/1.1\r\nHost: h\r\nX-Name: caf\xc3\xa9 \xff\r\n\r\n"},
        {"a length of zero", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
        {"a length with zeros before it", "POST / HTTP/1.1\r\nHost: h\r\ncontent-LENGTH: 00042\r\n\r\n"},
        {"a length of 18 digits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999999999999\r\n\r\n"},
        {"fields whose names are near the framing ones",
         "GET / HTTP/1.1\r\nHost: h\r\nUpgrade-Insecure-Requests: 1\r\nConnections: x, y\r\n"
         "Content-Lengths: a\r\nTransfer-Encodings: b\r\nUpgrades: c\r\nConnectiom: d, "
         "e\r\nProxy-Connectiox: f, g\r\n"
         "Content-Lengtx: h\r\nTransfer-Encodinx: i\r\nUpgradx: j\r\nHosx: k\r\n\r\n"},
    };
    // The trace puts the row's label on every failure inside the loop body; without it a failed
    // comparison would not tell which head it was about.
    for (const auto& [what, bytes] : heads) {
        SCOPED_TRACE(what);
        const auto ours = platform::plain_head(bytes);
        const auto theirs = platform::beast_head(bytes);
        // Both results are dereferenced further down, so these have to be ASSERTs, which leave the
        // test at once. The price is that rows after the first refused one are not tried in that
        // run.
        ASSERT_TRUE(ours.has_value());
        ASSERT_TRUE(theirs.has_value());
        // Comparing the descriptions first makes a mismatch print both heads as text.
        EXPECT_EQ(describe(*ours), describe(*theirs));
        // The heads themselves are compared too, so that a difference which the description does
        // not show still fails.
        EXPECT_TRUE(*ours == *theirs);
    }
}

// Each differs from a head it reads in one thing, which Beast's parser refuses, reads otherwise,
// or reads in a way that asks more than this parser does (a fold, the framing fields).
TEST(RequestHead, LeavesEverythingElseToBeastsParser) {
    // Being left to Beast's parser is not the same as being invalid: a chunked body or a folded
    // value is among these rows. The length rows show that the border is drawn short of overflow:
    // 1000000000000000000 has 19 digits and still fits in 64 bits, yet is left, as is
    // 18446744073709551616, which is one more than 64 bits can hold.
    const std::vector<Head> heads = {
        {"a folded value", "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1;\r\n b=2\r\n\r\n"},
        {"a folded empty value", "GET / HTTP/1.1\r\nHost: h\r\nX-A:\r\n\tb\r\n\r\n"},
        {"a field line opening with a space", "GET / HTTP/1.1\r\n Host: h\r\n\r\n"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n"},
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n"},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n"},
        {"a version in lower case", "GET / http/1.1\r\nHost: h\r\n\r\n"},
        {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"a tab after the method", "GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"an empty method", " / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"a method of a separator", "GE(T / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"a target with a byte from 0x80", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"a target with DEL", "GET /a\x7f HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"a target with NUL", std::string("GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n", 31)},
        {"a space after the version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n"},
        {"a bare LF after the request line", "GET / HTTP/1.1\nHost: h\r\n\r\n"},
        {"a bare LF in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\nb\r\n\r\n"},
        {"a bare CR in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n"},
        {"a control byte in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01z\r\n\r\n"},
        {"DEL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x7fz\r\n\r\n"},
        {"DEL far into a long value",
         "GET / HTTP/1.1\r\nHost: h\r\nX-A: abcdefghijklmnopqrstuvwxyz\x7f"
         "0123456789\r\n\r\n"},
        {"NUL far into a long value",
         std::string("GET / HTTP/1.1\r\nHost: h\r\nX-A: abcdefghijklmnop\0qrstuvwxyz\r\n\r\n", 59)},
        {"a space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n"},
        {"an empty name", "GET / HTTP/1.1\r\n: h\r\n\r\n"},
        {"a name with a separator", "GET / HTTP/1.1\r\nX(A): h\r\n\r\n"},
        {"a name with a byte from 0x80", "GET / HTTP/1.1\r\nX\xc3\xa9: h\r\n\r\n"},
        {"a line without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n"},
        {"Transfer-Encoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"Transfer-Encoding not chunked", "POST / HTTP/1.1\r\nHost: h\r\ntransfer-encoding: gzip\r\n\r\n"},
        {"Upgrade", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n"},
        {"Connection with two tokens",
         "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\n\r\n"},
        {"Connection with another token", "GET / HTTP/1.1\r\nHost: h\r\nConnection: TE\r\n\r\n"},
        {"an empty Connection", "GET / HTTP/1.1\r\nHost: h\r\nConnection:\r\n\r\n"},
        {"Content-Length twice, the same",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n"},
        {"Content-Length twice, not the same",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"},
        {"a list of lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\n"},
        {"a signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +3\r\n\r\n"},
        {"an empty length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n"},
        {"a length of 19 digits",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000000000000\r\n\r\n"},
        {"a length past 64 bits",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551616\r\n\r\n"},
        {"CR without LF ending the head", "GET / HTTP/1.1\r\nHost: h\r\n\rx\r\n\r\n"},
        {"bytes after the blank line", "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET"},
        {"a head cut short", "GET / HTTP/1.1\r\nHost: h\r\n"},
        {"an empty line first", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"},
    };
    // Only our parser runs here. Beast's may accept or refuse these heads, so its answer is not
    // part of the check.
    for (const auto& [what, bytes] : heads) {
        SCOPED_TRACE(what);
        const auto ours = platform::plain_head(bytes);
        // The dereference after the check is evaluated only when the check fails, which is when a
        // head is present; on the passing path the empty optional is not touched.
        EXPECT_FALSE(ours.has_value()) << describe(*ours);
    }
}

// Whole inputs, each given whole and a byte at a time and in between: the reader's steps, the
// bytes it uses, what it holds, its rejections, requests and forms are the same either way.
TEST(RequestHead, TheReaderReadsTheSameWithEitherParser) {
    // Holds a percent escape and a plus sign, so decoding has something to do. Its length is taken
    // from size() where it is used, so the text can be changed without recounting.
    const std::string form = "sub=alice%40example.com&aud=a+b&ttl=60";
    // The boundary XyZ must stay the same as in the Content-Type of the input that uses this body.
    const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=m\r\n\r\nv\r\n--XyZ--\r\n";
    // Several inputs hold more than one request back to back, so an error in where one head or
    // body ends shifts all that follows. In the first, the form has 26 bytes and the "x" makes it
    // 27, so the second head starts right where the first body ends; that second body then stops
    // after 7 of its 27 bytes. The one with a folded Cookie and a chunked body puts heads our
    // parser leaves to Beast's between plain ones, so a single input passes through both parsers.
    const std::vector<std::string> inputs = {
        wrk_post + "sub=alice&aud=api&ttl=3600" + "x" + wrk_post + "sub=bob",
        "POST /test HTTP/1.1\r\nHost: h\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(form.size()) + "\r\nExpect: 100-continue\r\n\r\n" + form +
            "GET /b HTTP/1.1\r\nHost: h\r\n\r\n",
        "POST /m HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
            std::to_string(multipart.size()) + "\r\n\r\n" + multipart,
        // A form announced past its limit, refused before its body is read.
        "POST /test HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 99999999\r\n\r\nsub=a",
        // A malformed form, a body that is no form, a body cut short.
        "POST /test HTTP/1.1\r\nHost: h\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\n"
        "a=%zzPOST /x HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"
        "POST /y HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
        // What the reader refuses after either parser: a missing, doubled or bad Host, a bad target.
        "GET /a HTTP/1.1\r\n\r\n",
        "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n",
        "GET a HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /c HTTP/1.1\r\nHost: "
        "h\r\n"
        "Connection: close\r\n\r\nGET /d HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /c HTTP/1.1\r\nHost: h\r\nCookie: a;\r\n "
        "b\r\n\r\n"
        "POST /d HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /e "
        "HTTP/1.1\r\nHost: h\r\n\r\n",
        "CONNECT h:443 HTTP/1.1\r\n\r\n",
    };
    // An input may be rejected or end unfinished; the test asks only that both courses agree about
    // it.
    for (const auto& input : inputs) {
        // Reads of one byte part every CR from its LF and stop at each point within a head. Reads
        // of 7 and 100 bytes cut at places unrelated to the line ends, and may hold the end of one
        // request with the start of the next.
        for (const std::size_t read_size :
             {std::size_t{1}, std::size_t{7}, std::size_t{100}, platform::read_chunk}) {
            // Inputs have no labels, so their first 40 bytes and the read size identify the
            // failing case.
            SCOPED_TRACE(input.substr(0, 40) + " in reads of " + std::to_string(read_size));
            // Both courses get the same input and the same read size, so the choice of head parser
            // is the only difference between them.
            const auto ours = platform::reader_course(input, read_size, RequestReader::HeadParser::own_first);
            const auto theirs =
                platform::reader_course(input, read_size, RequestReader::HeadParser::beast_only);
            EXPECT_EQ(ours, theirs);
        }
    }
}

}  // namespace

// The multiplexer, the router, request-target parsing and the service's JSON reply, called
// directly with recorded replies.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "platform/server/request_target.hpp"
#include "platform/server/router.hpp"
#include "platform/server/serve_mux.hpp"
#include "server.hpp"

namespace {

using platform::Request;
using platform::Response;

// A target that does not parse fails the test without stopping it, and the request is still
// returned. Targets meant to be refused are therefore tested on parse_request_target itself, in
// the RequestTarget test.
Request make_request(std::string method, std::string target, unsigned version = 11) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.version = version;
    EXPECT_TRUE(platform::parse_request_target(r.method, r.target, r.path, r.raw_query)) << r.target;
    return r;
}

// The handler owns its copy of the name but refers to the caller's `calls`, which must outlive the
// router that holds the handler. It records the name and also writes it as the body, so a test can
// tell from either which route ran.
platform::Handler named(std::string name, std::vector<std::string>& calls) {
    return [name = std::move(name), &calls](platform::Response& w, Request&) {
        calls.push_back(name);
        w.write(name);
    };
}

// Path and method are compared exactly, case included. A known path with another method gives 405,
// also for HEAD on a GET route; an unknown path gives 404, and a trailing slash makes a path
// unknown. Of two routes with the same path and method, the first one registered answers.
TEST(Router, MatchesExactPathAndMethodInOrder) {
    std::vector<std::string> calls;
    platform::Router router;
    router.handle("/index", "GET", named("index", calls));
    router.handle("/oauth/redirect", "GET", named("redirect", calls));
    router.handle("/test", "POST", named("test", calls));
    router.handle("/test", "POST", named("shadowed", calls));

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"GET", "/index", 200, "index"},
        {"GET", "/oauth/redirect?code=x", 200, "redirect"},
        {"POST", "/test", 200, "test"},
        {"POST", "/index", 405, ""},
        {"GET", "/test", 405, ""},
        {"HEAD", "/index", 405, ""},
        {"get", "/index", 405, ""},
        {"GET", "/Index", 404, "404 page not found\n"},
        {"GET", "/index/", 404, "404 page not found\n"},
        {"GET", "/nothing", 404, "404 page not found\n"},
        {"GET", "/%69ndex", 200, "index"},  // matched on the decoded path
    };
    for (const auto& c : cases) {
        Request r = make_request(c.method, c.target);
        Response w;
        router.serve(w, r);
        EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
        EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
        if (c.status == 405) {
            // A 405 goes out bare, without a body and without naming the methods that would do.
            EXPECT_TRUE(w.sent_headers().empty());
        }
        if (c.status == 404) {
            EXPECT_EQ(w.sent_headers().get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(w.sent_headers().get("X-Content-Type-Options"), "nosniff");
        }
    }
    // Only the four rows with status 200 reach a handler. The last "index" comes from "/%69ndex",
    // and "shadowed" is missing because the earlier "/test" route took the call.
    EXPECT_EQ(calls, (std::vector<std::string>{"index", "redirect", "test", "index"}));
}

// Only a CONNECT reaches the router with its path as sent (the multiplexer cleans the others).
TEST(Router, UncleanPathOfConnectRedirectsWithLocationOnly) {
    std::vector<std::string> calls;
    platform::Router router;
    router.handle("/index", "GET", named("index", calls));
    router.handle("/index", "CONNECT", named("connect", calls));
    // The path cleans to "/index", for which a CONNECT route exists. The router still answers with
    // a redirect that keeps the query, and runs no handler.
    Request r = make_request("CONNECT", "/a/../index?x=1");
    Response w;
    router.serve(w, r);
    EXPECT_EQ(w.status(), 301);
    // Stops the test unless Location is the sole header: this redirect has no Content-Type, unlike
    // the multiplexer's answer to a GET.
    ASSERT_EQ(w.sent_headers().size(), 1u);
    EXPECT_EQ(w.sent_headers().get("Location"), "/index?x=1");
    EXPECT_TRUE(calls.empty());

    // The same method with a path that is already clean gets to its route, so the redirect above
    // came from the path and not from CONNECT.
    Request clean = make_request("CONNECT", "/index");
    Response to_route;
    router.serve(to_route, clean);
    EXPECT_EQ(calls, std::vector<std::string>{"connect"});
}

// The text form of the JSON reply writes the bytes the value form writes for the same string.
TEST(Response, TextAndValueFormsWriteTheSameBytes) {
    oauth_voq::server s(oauth_voq::read_settings());
    const Request r;
    // These are texts where two JSON writers could differ: characters with a short escape, control
    // bytes, HTML characters, a byte that is not UTF-8, and the separators U+2028 and U+2029. The
    // one with a NUL is given its length so that it is not cut off.
    const std::string_view texts[] = {"",
                                      "abc",
                                      "a&b<c>",
                                      "eyJ.eyJ.sig-_",
                                      "quote\" \\ \n\t",
                                      std::string_view("\0\x1f", 2),
                                      "\xff\xe2\x80\xa8",
                                      "\u00e9\u2029"};
    for (const std::string_view text : texts) {
        Response by_text, by_value;
        // The type of the third argument picks the form: a string view here, a JSON value in the
        // next call. The expected bytes are not spelled out, so this test holds the two forms to
        // each other rather than to a fixed text.
        s.response(by_text, r, text, 200);
        s.response(by_value, r, boost::json::value(boost::json::string(text)), 200);
        EXPECT_EQ(by_text.body(), by_value.body()) << text;
        EXPECT_EQ(by_text.body().back(), '\n') << text;
        EXPECT_EQ(by_text.sent_headers().get("Content-Type"), "application/json") << text;
        EXPECT_EQ(by_text.status(), 200) << text;
    }
}

// The handler on "/" takes whatever path gets through, so the rows show what the multiplexer
// answers itself: redirects to a clean path, and "*". A CONNECT is not cleaned, so "/a/../b" is
// served, while "example.com:443" has an empty path and gets 404.
TEST(ServeMux, AnswersWhatNoHandlerSees) {
    int reached = 0;
    platform::ServeMux mux;
    mux.handle("/", [&](platform::Response& w, Request&) {
        ++reached;
        w.write("served");
    });

    struct Case {
        const char* method;
        const char* target;
        unsigned version;
        int status;
        // A null location or content type means that the header must be absent, not that it goes
        // unchecked.
        const char* location;
        const char* content_type;
        const char* body;
    };
    // The redirect's body depends on the method: GET gets a link, HEAD the Content-Type without
    // the body, POST neither. In the link '&' is written as "&amp;", while Location holds the
    // plain target.
    const Case cases[] = {
        {"GET", "//index", 11, 301, "/index", "text/html; charset=utf-8",
         "<a href=\"/index\">Moved Permanently</a>.\n\n"},
        {"GET", "/a/../index?q=1&r=2", 11, 301, "/index?q=1&r=2", "text/html; charset=utf-8",
         "<a href=\"/index?q=1&amp;r=2\">Moved Permanently</a>.\n\n"},
        {"HEAD", "/./index", 11, 301, "/index", "text/html; charset=utf-8", ""},
        {"POST", "/x/../test", 11, 301, "/test", nullptr, ""},
        {"GET", "/a%20b//c", 11, 301, "/a%20b/c", "text/html; charset=utf-8",
         "<a href=\"/a%20b/c\">Moved Permanently</a>.\n\n"},
        {"GET", "http://example.com", 11, 301, "/", "text/html; charset=utf-8",
         "<a href=\"/\">Moved Permanently</a>.\n\n"},
        {"GET", "/index/", 11, 200, nullptr, nullptr, "served"},
        {"GET", "http://example.com/index", 11, 200, nullptr, nullptr, "served"},
        {"CONNECT", "example.com:443", 11, 404, nullptr, "text/plain; charset=utf-8", "404 page not found\n"},
        {"CONNECT", "/a/../b", 11, 200, nullptr, nullptr, "served"},
        {"OPTIONS", "*", 11, 200, nullptr, nullptr, ""},
        {"GET", "*", 11, 400, nullptr, nullptr, ""},
        {"GET", "*", 10, 400, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        Request r = make_request(c.method, c.target, c.version);
        Response w;
        // `reached` grows over the whole table, so a row is judged by the difference it makes.
        const int before = reached;
        mux.serve(w, r);
        const std::string what = std::string(c.method) + " " + c.target;
        EXPECT_EQ(w.status(), c.status) << what;
        EXPECT_EQ(w.body(), c.body) << what;
        // Comparing optionals keeps a missing header apart from one that is present but empty.
        EXPECT_EQ(w.sent_headers().get("Location"),
                  c.location ? std::optional<std::string_view>(c.location) : std::nullopt)
            << what;
        EXPECT_EQ(w.sent_headers().get("Content-Type"),
                  c.content_type ? std::optional<std::string_view>(c.content_type) : std::nullopt)
            << what;
        // Only the handler writes "served", so the expected body also tells whether the handler
        // should have run, and then exactly once.
        EXPECT_EQ(reached - before, std::string(c.body) == "served" ? 1 : 0) << what;
    }

    Request options = make_request("OPTIONS", "*");
    Response w;
    mux.serve(w, options);
    EXPECT_EQ(w.sent_headers().get("Content-Length"), "0");
    // Both requests are refused with 400 as in the table, but only version 11 is told that the
    // connection closes; the reply to version 10 has no Connection header.
    Request star11 = make_request("DELETE", "*", 11), star10 = make_request("DELETE", "*", 10);
    Response w11, w10;
    mux.serve(w11, star11);
    mux.serve(w10, star10);
    EXPECT_EQ(w11.sent_headers().get("Connection"), "close");
    EXPECT_FALSE(w10.sent_headers().get("Connection"));
}

TEST(RequestTarget, SplitsAndDecodes) {
    struct Case {
        const char* method;
        const char* target;
        bool ok;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"GET", "/index", true, "/index", ""},
        {"GET", "/oauth/redirect?code=a%20b&x", true, "/oauth/redirect", "code=a%20b&x"},
        {"GET", "/a%2Fb", true, "/a/b", ""},
        {"GET", "/%zz", false, "", ""},
        {"GET", "/%4", false, "", ""},
        {"GET", "index", false, "", ""},
        {"GET", "", false, "", ""},
        {"GET", "http://h:1/p?q", true, "/p", "q"},
        {"GET", "http://h", true, "", ""},
        {"CONNECT", "h:443", true, "", ""},
        {"GET", "*", true, "*", ""},
        {"GET", "/?", true, "/", ""},
    };
    for (const auto& c : cases) {
        std::string path, query;
        EXPECT_EQ(platform::parse_request_target(c.method, c.target, path, query), c.ok) << c.target;
        // After a refusal the contents of `path` and `query` are not part of what is checked.
        if (!c.ok) continue;
        EXPECT_EQ(path, c.path) << c.target;
        EXPECT_EQ(query, c.query) << c.target;
    }
}

}  // namespace

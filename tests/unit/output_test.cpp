#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include "middleware.hpp"
#include "platform/base/output.hpp"
#include "platform/client/http_client.hpp"
#include "platform/server/request_serving.hpp"

namespace {

TEST(LogLine, DatedInLocalTimeWithOneLineBreak) {
    // Paris is one hour ahead of UTC in December, so 09:59:56 is logged as 10:59:56. tzset() makes
    // the C library take up the new zone.
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    const std::time_t when = 1797760796;  // 2026-12-20 09:59:56 UTC
    EXPECT_EQ(platform::log_line("Connected db", when), "2026/12/20 10:59:56 Connected db\n");
    EXPECT_EQ(platform::log_line("Cannot encode to json (err=x)\n", when),
              "2026/12/20 10:59:56 Cannot encode to json (err=x)\n");
    EXPECT_EQ(platform::log_line("", when), "2026/12/20 10:59:56 \n");
    EXPECT_EQ(platform::log_prefix(0), "1970/01/01 01:00:00 ");
    unsetenv("TZ");
    tzset();
}

// What `f` writes to standard error, read back from a file put in its place.
std::string standard_error_of(const std::function<void()>& f) {
    // Output still buffered from before must reach the real standard error, and what `f` wrote
    // must be flushed before the descriptor is put back, or it would miss the file.
    platform::flush_output();
    std::FILE* file = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(file), STDERR_FILENO);
    f();
    platform::flush_output();
    dup2(saved, STDERR_FILENO);
    close(saved);
    const off_t size = lseek(fileno(file), 0, SEEK_END);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // A short or failed read gives an empty text, never one padded with zero bytes.
    if (pread(fileno(file), text.data(), text.size(), 0) != size) text.clear();
    std::fclose(file);
    return text;
}

// The request's log line, and the target it keeps for a failure line, show the same target.
TEST(RequestLog, HidesOnlyTheSecretValueAndEscapesControls) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/test", "/test"},
        {"/test?sub=a%20b&secret=s3cr3t&x=1", "/test?sub=a%20b&secret=REDACTED&x=1"},
        {"/test?secret=", "/test?secret=REDACTED"},
        {"/test?s%65cret=hidden", "/test?s%65cret=REDACTED"},
        {"/test?secretary=kept&secret=a&secret=b", "/test?secretary=kept&secret=REDACTED&secret=REDACTED"},
        {"/oauth/redirect?code=a+b&&state=", "/oauth/redirect?code=a+b&&state="},
        {"/test?secret", "/test?secret"},
        {"/test?secret=abc%zz&sub=a", "/test?secret=REDACTED&sub=a"},
        {"/test?secret=\x1b[2J&sub=\xe2\x80\xae", "/test?secret=REDACTED&sub=\\u202e"},
        {"/t\x85?x=\x7f", "/t\\x85?x=\\x7f"},
        {"/oauth/refresh?refresh_token=rt-1&code_verifier=v%41&secret=s&code=c",
         "/oauth/refresh?refresh_token=REDACTED&code_verifier=REDACTED&secret=REDACTED&code=c"},
        {"/oauth/refresh?refresh%5Ftoken=rt-2;x&code_verifier",
         "/oauth/refresh?refresh%5Ftoken=REDACTED&code_verifier"},
    };
    for (const auto& c : cases) {
        platform::Request r;
        r.method = "G\x1bT";
        r.target = c.in;
        const std::string line = standard_error_of([&] { oauth_voq::log_request(r); });
        EXPECT_EQ(r.console_target, c.out);
        // Without the date and time.
        EXPECT_EQ(line.substr(std::min(line.size(), std::size_t{20})),
                  "[G\\x1bT] " + std::string(c.out) + "\n");
    }
}

TEST(FailureLine, ShowsTheTargetAsLoggedAndEscapesTheFailure) {
    const auto failure_line = [](platform::Request& r) {
        const std::string err = standard_error_of([&] {
            EXPECT_FALSE(platform::call_handler(
                [] { throw std::runtime_error("redirect to \"/x\x1b[2J\r\n\xe2\x80\xae\" refused"); }, r,
                "127.0.0.1:5"));
        });
        return err.substr(err.find(' ', err.find(' ') + 1) + 1);  // without the date and time
    };
    platform::Request r;
    r.method = "GET";
    r.target = "/x?secret=abc%zz&a=\x85";
    EXPECT_EQ(failure_line(r),
              "http: panic serving 127.0.0.1:5: redirect to \"/x\\x1b[2J\\x0d\\x0a\\u202e\" refused\n"
              "handler for GET /x?secret=abc%zz&a=\\x85\n");
    (void)standard_error_of([&] { oauth_voq::log_request(r); });
    EXPECT_EQ(failure_line(r),
              "http: panic serving 127.0.0.1:5: redirect to \"/x\\x1b[2J\\x0d\\x0a\\u202e\" refused\n"
              "handler for GET /x?secret=REDACTED&a=\\x85\n");
}

// A completion of an exchange that throws is logged with the client's prefix, not the server's, and
// the client goes on.
TEST(FailureLine, OfAThrownExchangeCompletionHasTheClientsPrefix) {
    // Nothing listens on port 1 of loopback: an exchange with it fails at once.
    const std::string url = "https://127.0.0.1:1/token";
    std::promise<void> next_done;
    platform::HttpClient client(platform::read_client_settings());
    const std::string err = standard_error_of([&] {
        // Replies on no connection: the exchanges' reading steps are what runs here.
        client.http_post(url, {}, "", platform::PendingReply(),
                         [&](platform::ClientResponse, platform::Error) -> platform::PendingReply::Finish {
                             // Started from here, on the client's thread, the next exchange begins once
                             // this completion's failure is logged.
                             client.http_post(url, {}, "", platform::PendingReply(),
                                              [&](platform::ClientResponse, platform::Error) {
                                                  next_done.set_value();
                                                  return platform::PendingReply::Finish();
                                              });
                             throw std::runtime_error("completion failed");
                         });
        ASSERT_EQ(next_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    });
    EXPECT_NE(err.find(" http client: completion failed\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("http: "), std::string::npos) << err;
}

}  // namespace

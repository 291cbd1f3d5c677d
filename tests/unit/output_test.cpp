#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "middleware.hpp"
#include "platform/output.hpp"

namespace {

TEST(LogLine, DatedInLocalTimeWithOneLineBreak) {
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

TEST(LoggedTarget, HidesOnlyTheSecretValueAndEscapesControls) {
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
    };
    for (const auto& c : cases) EXPECT_EQ(loggedTarget(c.in), c.out);
}

}  // namespace

/*
 * Checks that cookie_values collects the values of one cookie name from the Cookie fields of a
 * request, in order and with duplicates kept. The cookie name must match in case; the header name
 * need not.
 */
#include "platform/server/cookies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Views = std::vector<std::string_view>;

TEST(CookieValuesTest, Cases) {
    const struct {
        // An empty list means no Cookie field at all. Spaces and tabs around name and value are
        // dropped, and so is a pair of enclosing quotes, but a lone quote stays. "oauth_flow="
        // gives one empty value, "oauth_flow" without '=' gives none.
        std::vector<std::string> fields;  // Cookie field values, in order
        Views want;
    } cases[] = {
        {{}, {}},
        {{"a=1; oauth_flow=state%3Dx; b=2"}, {"state%3Dx"}},
        {{"oauth_flow=one"}, {"one"}},
        {{"a=1", "oauth_flow=two; c=3"}, {"two"}},
        {{"oauth_flow=x", "oauth_flow=y"}, {"x", "y"}},
        {{"oauth_flow=x; oauth_flow=x"}, {"x", "x"}},
        {{" \toauth_flow \t=  v w \t;"}, {"v w"}},
        {{"oauth_flow=\"quoted\""}, {"quoted"}},
        {{"oauth_flow=\""}, {"\""}},
        {{"oauth_flow="}, {""}},
        {{"oauth_flow=state=a&iss=b"}, {"state=a&iss=b"}},
        {{"oauth_flow"}, {}},
        {{"OAUTH_FLOW=x; oauth_flowx=y; xoauth_flow=z; oauth-flow=w"}, {}},
        {{";;; ; =; =x"}, {}},
        {{""}, {}},
    };
    for (const auto& c : cases) {
        platform::RequestHeaders headers;
        headers.add("Host", "h");
        for (const auto& f : c.fields) headers.add("Cookie", f);
        // Looks like the cookie but stands in another header, so it must not turn up in the
        // result.
        headers.add("X-Other", "oauth_flow=not-a-cookie");
        EXPECT_EQ(platform::cookie_values(headers, "oauth_flow"), c.want) << testing::PrintToString(c.fields);
    }
    platform::RequestHeaders lower;
    lower.add("cookie", "oauth_flow=any-case");
    EXPECT_EQ(platform::cookie_values(lower, "oauth_flow"), Views{"any-case"});
}

}  // namespace

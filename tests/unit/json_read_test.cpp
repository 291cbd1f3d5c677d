#include "platform/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace json = platform::json;

namespace {

// The number a one-member body reads as; nullopt when the body is not read.
std::optional<double> number_read(const std::string& text) {
    const auto document = json::read_value(R"({"n":)" + text + "}");
    if (!document) return std::nullopt;
    return document->at("n").as_double();
}

TEST(JsonRead, NumbersAsDoubles) {
    const std::string zeros(400, '0');
    const struct {
        std::string text;
        std::optional<double> read;
    } cases[] = {
        {"1", 1.0},
        {"-2.5e3", -2500.0},
        {"18446744073709551616", 18446744073709551616.0},
        {"0.1", 0.1},
        {"1e-310", 1e-310},
        {"5e-324", 5e-324},
        {"1" + zeros + "e-500", 1e-100},
        {"0." + zeros + "1e+100", 1e-301},
        // Too small for a double: zero.
        {"1e-400", 0.0},
        {"2.4e-324", 0.0},
        {"0." + zeros + "1", 0.0},
        {"0." + zeros + zeros + "1e+400", 0.0},
        {"123e-2147483647", 0.0},
        // Too large: not read.
        {"1e999", std::nullopt},
        {"-1e999", std::nullopt},
        {"1" + zeros, std::nullopt},
        {"0.001e2147483000", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = number_read(c.text);
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(*read, *c.read) << c.text;
        }
    }
    const auto negative = number_read("-1e-400");
    ASSERT_TRUE(negative);
    EXPECT_EQ(*negative, 0.0);
    EXPECT_TRUE(std::signbit(*negative));
}

TEST(JsonRead, FirstValueOnly) {
    EXPECT_FALSE(json::read_value(""));
    EXPECT_FALSE(json::read_value("{"));
    EXPECT_FALSE(json::read_value("nope"));
    const auto document = json::read_value(R"({"a":1,"a":"x"} trailing)");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->at("a").as_string(), "x");
    // Brackets inside strings are not nesting.
    const std::string brackets(5000, '[');
    const auto text = json::read_value("[\"" + brackets + "\\\"" + brackets + "\"]");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->at(0).as_string().size(), 10001u);
}

}  // namespace

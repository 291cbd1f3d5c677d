#include "platform/formats/json_read.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstddef>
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

// Whether `body` is read on a thread with a stack of `stack_size` bytes; nullopt when no such
// thread could be started.
std::optional<bool> read_on_stack(std::size_t stack_size, const std::string& body) {
    struct Job {
        const std::string& body;
        bool read = false;
    } job{body};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::nullopt;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                         pthread_create(
                             &thread, &attr,
                             [](void* p) -> void* {
                                 auto& self = *static_cast<Job*>(p);
                                 self.read = static_cast<bool>(json::read_value(self.body));
                                 return nullptr;
                             },
                             &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return std::nullopt;
    pthread_join(thread, nullptr);
    return job.read;
}

std::string arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
    return s + "null" + std::string(depth, '}');
}

TEST(JsonRead, RefusesWhatTheThreadsStackCannotTake) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer gives a new thread its stack elsewhere than pthread_getattr_np reports, so
    // the reader's measure of the stack left is wrong in that build alone.
    GTEST_SKIP() << "the stack left cannot be measured under ThreadSanitizer";
#endif
    constexpr std::size_t KiB = 1024;
    const std::size_t deepest = json::max_read_depth;
    const std::size_t enough = json::stack_to_read(deepest) + 64 * KiB;
    const struct {
        std::size_t stack;
        std::string body;
        bool read;
    } cases[] = {
        // Far deeper than the stack could take unchecked: refused, not overflowed.
        {512 * KiB, arrays(9000), false},
        {512 * KiB, objects(9000), false},
        {512 * KiB, objects(4500).replace(4500 * 5, 4, arrays(4500)), false},
        {512 * KiB, arrays(10), true},
        {512 * KiB, "1", true},
        {json::stack_to_read(1000) + 64 * KiB, arrays(1000), true},
        {json::stack_to_read(1000) + 64 * KiB, arrays(json::max_read_depth), false},
        // The stack the client's loop is given reads the deepest value there is.
        {enough, arrays(deepest), true},
        {enough, objects(deepest), true},
        {enough, arrays(deepest + 1), false},
    };
    for (const auto& c : cases) {
        const auto read = read_on_stack(c.stack, c.body);
        ASSERT_TRUE(read.has_value()) << c.stack;
        EXPECT_EQ(*read, c.read) << c.stack << " " << c.body.substr(0, 40);
    }
}

}  // namespace

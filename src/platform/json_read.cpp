#include "platform/json_read.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace platform::json {

namespace {

// Whether the magnitude of a JSON number is below one, from its text alone: out of a double's
// range it is then too small rather than too large. The decimal order of its first significant
// digit is its place in the digits plus the exponent.
bool below_one(std::string_view number) {
    std::size_t i = number.front() == '-' ? 1 : 0;
    std::int64_t order = 0;  // of the first significant digit, counted from the decimal point
    while (i < number.size() && number[i] == '0') ++i;
    const std::size_t integer_start = i;
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i;
    order = static_cast<std::int64_t>(i - integer_start);
    if (order == 0 && i < number.size() && number[i] == '.') {
        ++i;
        while (i < number.size() && number[i] == '0') ++i, --order;
    }
    while (i < number.size() && number[i] != 'e' && number[i] != 'E') ++i;
    if (i < number.size()) {
        ++i;
        const bool negative = number[i] == '-';
        if (number[i] == '-' || number[i] == '+') ++i;
        // Far past any order that the digits could make up for, the exponent's sign decides.
        std::int64_t exponent = 0;
        for (; i < number.size() && exponent < (std::int64_t{1} << 60); ++i)
            exponent = exponent * 10 + (number[i] - '0');
        order += negative ? -exponent : exponent;
    }
    return order <= 0;
}

// Builds a JSON value with every number as a double, read from its text exactly (Boost.JSON's
// own conversion can be off in the last digit).
struct DoubleNumbersHandler {
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    boost::json::value_stack st;
    std::string number;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return true; }
    bool on_object_end(std::size_t n, boost::json::error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(boost::json::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::json::error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_number(boost::json::string_view s, boost::json::error_code& ec) {
        number.append(s.data(), s.size());
        double d = 0;
        const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), d);
        if (err == std::errc::result_out_of_range && below_one(number)) {
            // Too small for a double: zero, as a reader of doubles rounds it, with its sign.
            d = number.front() == '-' ? -0.0 : 0.0;
        } else if (err != std::errc() || !std::isfinite(d)) {
            number.clear();
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        number.clear();
        st.push_double(d);
        return true;
    }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code& ec) {
        return on_number(s, ec);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code& ec) {
        return on_number(s, ec);
    }
    bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
        return on_number(s, ec);
    }
    bool on_bool(bool b, boost::json::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(boost::json::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

// The deepest nesting of arrays and objects in `body`, up to `limit`. Brackets inside strings do
// not count; a reader that stops at the first fault goes no deeper than this.
std::size_t nesting_depth(std::string_view body, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < body.size() && deepest < limit; ++i) {
        const char c = body[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

Document parse(std::string_view body) {
    boost::json::parse_options options;
    options.max_depth = max_read_depth;
    options.allow_invalid_utf8 = true;
    boost::json::basic_parser<DoubleNumbersHandler> parser(options);
    auto memory = std::make_unique<boost::json::monotonic_resource>();
    // Not shared, so that the value's parts know their memory needs no freeing one by one.
    parser.handler().st.reset(boost::json::storage_ptr(memory.get()));
    boost::json::error_code ec;
    parser.write_some(false, body.data(), body.size(), ec);
    if (ec || !parser.done()) return Document();
    return Document(std::move(memory), parser.handler().st.release());
}

// The parser takes a few stack frames per nesting level (several hundred bytes in all, more in
// sanitizer builds), and the thread that reads may have a small stack: a deeply nested body is
// read on a thread of its own with a stack sized for its depth.
constexpr std::size_t depth_read_in_place = 256;
constexpr std::size_t stack_per_level = 2048;
constexpr std::size_t stack_base = 256 * 1024;

Document parse_on_own_stack(std::string_view body, std::size_t depth) {
    struct Job {
        std::string_view body;
        std::optional<Document> result;
    } job{body, std::nullopt};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return Document();
    // Without the stack asked for, the parse could overflow the default one: no value then.
    if (pthread_attr_setstacksize(&attr, stack_base + depth * stack_per_level) != 0) {
        pthread_attr_destroy(&attr);
        return Document();
    }
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto& job = *static_cast<Job*>(p);
            try {
                job.result.emplace(parse(job.body));
            } catch (const std::exception&) {
                // Out of memory: no value.
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (started != 0) return Document();  // no thread to be had: no value either
    pthread_join(thread, nullptr);
    return job.result ? std::move(*job.result) : Document();
}

}  // namespace

Document read_value(std::string_view body) {
    const std::size_t depth = nesting_depth(body, max_read_depth + 1);
    if (depth <= depth_read_in_place) return parse(body);
    return parse_on_own_stack(body, std::min(depth, max_read_depth + 1));
}

}  // namespace platform::json

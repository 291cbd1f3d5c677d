#include "platform/formats/json_read.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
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
    auto counted = std::make_unique<BudgetedMemory>();
    auto memory =
        std::make_unique<boost::json::monotonic_resource>(1024, boost::json::storage_ptr(counted.get()));
    // Not shared, so that the value's parts know their memory needs no freeing one by one.
    parser.handler().st.reset(boost::json::storage_ptr(memory.get()));
    boost::json::error_code ec;
    try {
        parser.write_some(false, body.data(), body.size(), ec);
    } catch (const std::bad_alloc&) {
        if (counted->refused()) return Document::past_budget();
        throw;
    }
    if (ec || !parser.done()) return Document();
    return Document(std::move(counted), std::move(memory), parser.handler().st.release());
}

// The parser takes a few stack frames per nesting level, which no reader may take past the end
// of its thread's stack. Measured (Boost 1.81, 10,000 levels of arrays or of objects): 81 bytes
// a level in an optimised GCC 12 build, 177 unoptimised, 353 under GCC's AddressSanitizer, 385
// under Clang's, 223 under ThreadSanitizer, each with about 10 KiB around them. About three times
// that is allowed for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr std::size_t stack_scale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr std::size_t stack_scale = 4;
#else
constexpr std::size_t stack_scale = 1;
#endif
#else
constexpr std::size_t stack_scale = 1;
#endif
constexpr std::size_t stack_per_level = 256 * stack_scale;
constexpr std::size_t stack_base = 64 * 1024 * stack_scale;
// Read when the thread's stack cannot be found: as shallow as any thread can take.
constexpr std::size_t depth_without_stack_bounds = 64;

// The stack the calling thread has left below the caller's frame; nullopt when unknown.
std::optional<std::size_t> stack_left() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::nullopt;
    void* low = nullptr;
    std::size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (got != 0) return std::nullopt;
    // The frame address is on the thread's own stack even where a sanitizer keeps locals apart.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<std::uintptr_t>(low);
    if (here <= bottom || here - bottom > size) return std::nullopt;
    return here - bottom;
}

// The deepest nesting the calling thread's stack has room to read.
std::size_t readable_depth() {
    const auto left = stack_left();
    if (!left) return depth_without_stack_bounds;
    return *left > stack_base ? (*left - stack_base) / stack_per_level : 0;
}

}  // namespace

// Each block carries its size in front of it: the monotonic resource gives back its blocks with
// other sizes than it asked for (Boost 1.81).
void* BudgetedMemory::do_allocate(std::size_t n, std::size_t align) {
    const std::size_t front = std::max(align, alignof(std::max_align_t));
    if (!held_.add(front + n)) {
        refused_ = true;
        throw std::bad_alloc();
    }
    auto* block = static_cast<unsigned char*>(::operator new(front + n, std::align_val_t(front)));
    *reinterpret_cast<std::size_t*>(block) = front + n;
    return block + front;
}

void BudgetedMemory::do_deallocate(void* p, std::size_t, std::size_t align) {
    const std::size_t front = std::max(align, alignof(std::max_align_t));
    auto* block = static_cast<unsigned char*>(p) - front;
    const std::size_t size = *reinterpret_cast<std::size_t*>(block);
    ::operator delete(block, std::align_val_t(front));
    held_.remove(size);
}

std::size_t stack_to_read(std::size_t depth) {
    return stack_base + depth * stack_per_level;
}

Document read_value(std::string_view body) {
    const std::size_t limit = std::min(max_read_depth, readable_depth());
    if (nesting_depth(body, limit + 1) > limit) return Document();
    try {
        return parse(body);
    } catch (const std::exception&) {
        return Document();  // out of memory, or past Boost.JSON's own size limits: no value
    }
}

}  // namespace platform::json

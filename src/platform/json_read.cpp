#include "platform/json_read.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

namespace platform::json {

namespace {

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
        number.clear();
        if (err != std::errc() || !std::isfinite(d)) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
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

}  // namespace

std::optional<boost::json::value> read_value(std::string_view body) {
    boost::json::parse_options options;
    options.max_depth = 10000;
    options.allow_invalid_utf8 = true;
    boost::json::basic_parser<DoubleNumbersHandler> parser(options);
    parser.handler().st.reset();
    boost::json::error_code ec;
    parser.write_some(false, body.data(), body.size(), ec);
    if (ec || !parser.done()) return std::nullopt;
    return parser.handler().st.release();
}

}  // namespace platform::json

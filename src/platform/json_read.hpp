// Reading JSON the way replies of other services are read: numbers as doubles.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace platform::json {

// The first JSON value of `body` (what follows it is not read), with every number as a double
// and objects keeping the last of a repeated member; nothing when the body does not start with a
// JSON value.
std::optional<boost::json::value> read_value(std::string_view body);

}  // namespace platform::json

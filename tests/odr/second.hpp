// The other header of the clash (see first.hpp).
#pragma once

#include <string_view>

namespace odr_fixture {

inline constexpr std::string_view prefix = "second: ";

}  // namespace odr_fixture

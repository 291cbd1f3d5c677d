// One of two headers that define the same inline variable with two values: an ODR clash that
// compiles and links without a word, for scripts/check-odr to find.
#pragma once

#include <string_view>

namespace odr_fixture {
inline constexpr std::string_view prefix = "first: ";
}  // namespace odr_fixture

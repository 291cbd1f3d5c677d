#include "first.hpp"

// Taken by reference, so that the variable is defined in this object.
const std::string_view& first_prefix() {
    return odr_fixture::prefix;
}

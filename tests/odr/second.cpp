/*
 * Returned by reference, so this object too defines the variable.
 */
#include "second.hpp"

const std::string_view& second_prefix() {
    return odr_fixture::prefix;
}

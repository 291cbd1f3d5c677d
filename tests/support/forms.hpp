// Forms as tests compare them: a lenient reading of URL-encoded text, as an oracle for the strict
// readers in formats/query, and a request's form fields as owned pairs.
#pragma once

#include <string_view>

#include "platform/http/request.hpp"

namespace platform {

// The pairs of `raw` in order, each piece read as the strict reader reads a query of that piece
// alone, and the pieces it refuses (a ';', a malformed escape) left out.
FormValues lenient_query(std::string_view raw);

// The fields as pairs of their own.
FormValues copied(const FormFields& fields);

}  // namespace platform

// Lexical path cleaning, the rule by which request paths are put in canonical form.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The shortest path equivalent to `p` by purely lexical processing: repeated slashes become one,
// "." segments go, ".." removes the segment before it (and is dropped at the root). The result is
// "." for an empty result.
std::string clean(std::string_view p);

// `p` in the clean form of a request path: rooted, cleaned, a trailing slash kept (an empty path
// is "/").
std::string clean_path(std::string_view p);

// Whether clean_path(p) is `p` itself, found without building it.
bool is_clean_path(std::string_view p);

// A path escaped for use in a URL: bytes outside the unreserved set and "$&+,/:;=@" as %XX.
std::string escape_path(std::string_view path);

}  // namespace platform

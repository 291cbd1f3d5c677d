// Parsing MIME media types: the type in lower case and its parameters, unquoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// A MIME media type ("type/subtype; name=value...") as in Content-Type and Content-Disposition.
struct MediaType {
    std::string type;                                         // lower case
    std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted
};

// nullopt when `s` is not a well-formed media type or repeats a parameter.
std::optional<MediaType> parse_media_type(std::string_view s);

}  // namespace platform

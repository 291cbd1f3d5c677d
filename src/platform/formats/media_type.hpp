// Parsing MIME media types: the type as sent and its parameters, unquoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// A MIME media type ("type/subtype; name=value...") as in Content-Type and Content-Disposition.
struct MediaType {
    std::string_view type;                                    // "type/subtype" as sent, case kept
    std::vector<std::pair<std::string, std::string>> params;  // names lower case, values unquoted

    // Whether the type is `lower`, a type in lower case, in any case.
    bool is(std::string_view lower) const;
};

// nullopt when `s` is not a well-formed media type or repeats a parameter. The type is a view
// into `s`: most media types are read once, to be compared, and a copy in lower case would cost
// an allocation per request for a form's type.
std::optional<MediaType> parse_media_type(std::string_view s);

}  // namespace platform

// The pass that gives each placeholder in a URL or a script's code its modifier, before parsing.
#pragma once

#include <string>
#include <string_view>

namespace platform::page_detail {

// The template's text with each placeholder that lands in a URL after its start given the
// modifier for its part of the URL, and each one in a script's code the string literal modifier.
// Markers are read as ctemplate reads them; what ctemplate will refuse is passed on unchanged
// for it to report.
std::string mark_values(std::string_view text);

}  // namespace platform::page_detail

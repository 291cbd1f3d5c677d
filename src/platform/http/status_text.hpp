// The reason phrases of status codes.
#pragma once

#include <string_view>

namespace platform {

// The reason phrase of a status code ("OK", "Not Found"), empty for unknown codes.
std::string_view status_text(int status);

}  // namespace platform

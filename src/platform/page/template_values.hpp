// The values a template sees.
#pragma once

#include <map>
#include <string>

namespace platform {

// Placeholder name ({{Name}}) to text.
using TemplateValues = std::map<std::string, std::string>;

}  // namespace platform

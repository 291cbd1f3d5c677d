// The dictionary a template expands with: its values looked up where they are.
#include "platform/page/template_dictionary.hpp"

#include <cstddef>
#include <string_view>

namespace platform::page_detail {

// Answers ctemplate's lookups by a linear scan in which the first match wins, so a held value goes
// before a built-in of the same name. The result points at the held bytes without copying them, so
// the values must outlive its use.
ctemplate::TemplateString ValueDictionary::GetValue(const ctemplate::TemplateString& variable) const {
    const std::string_view name(variable.data(), variable.size());
    for (const auto& [key, value] : values_)
        if (key == name) return ctemplate::TemplateString(value.data(), value.size());
    if (name == "BI_SPACE") return ctemplate::TemplateString(" ", 1);
    if (name == "BI_NEWLINE") return ctemplate::TemplateString("\n", 1);
    return ctemplate::TemplateString("", 0);
}

void ValueDictionary::DumpToString(std::string* out, int level) const {
    for (const auto& [key, value] : values_) {
        // At level 0 there is no indent: key k with value a gives "k: >a<".
        out->append(static_cast<std::size_t>(level) * ctemplate::kIndent, ' ');
        out->append(key).append(": >").append(value).append("<\n");
    }
}

}  // namespace platform::page_detail

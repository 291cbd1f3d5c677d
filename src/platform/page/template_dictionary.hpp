// The dictionary a template expands with: its values looked up where they are.
#pragma once

#include <string>

#include <ctemplate/template_dictionary_interface.h>

#include "platform/page/template_values.hpp"

namespace platform::page_detail {

// The values of one expansion, looked up where they are. ctemplate's own TemplateDictionary copies
// every value into an arena and records every name in a process-wide map under a lock that all
// threads share; a page of plain values needs neither. Names it does not hold read as ctemplate's
// built-in values or as empty, sections and included templates as hidden, as in an empty
// TemplateDictionary. (Measured: 17 % of the instructions of a GET /index of the benchmark page,
// bench/RESULTS.md.)
class ValueDictionary final : public ctemplate::TemplateDictionaryInterface {
public:
    explicit ValueDictionary(const TemplateValues& values) : values_(values) {}

protected:
    ctemplate::TemplateString GetValue(const ctemplate::TemplateString& variable) const override;
    bool IsHiddenSection(const ctemplate::TemplateString&) const override { return true; }
    bool IsUnhiddenSection(const ctemplate::TemplateString&) const override { return false; }
    bool IsHiddenTemplate(const ctemplate::TemplateString&) const override { return true; }
    const char* GetIncludeTemplateName(const ctemplate::TemplateString&, int) const override {
        return nullptr;
    }
    // Only asked for about sections and templates that are shown, which none is.
    Iterator* CreateTemplateIterator(const ctemplate::TemplateString&) const override { return nullptr; }
    Iterator* CreateSectionIterator(const ctemplate::TemplateString&) const override { return nullptr; }
    void DumpToString(std::string* out, int level) const override;

private:
    const TemplateValues& values_;
};

}  // namespace platform::page_detail

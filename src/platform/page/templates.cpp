// HTML page templates with contextual escaping: parsing a template's text and rendering it.
#include "platform/page/templates.hpp"

#include <string_view>

#include <ctemplate/template_cache.h>

#include "platform/page/escape_pass.hpp"
#include "platform/page/template_dictionary.hpp"
#include "platform/page/template_errors.hpp"
#include "platform/page/template_modifiers.hpp"

namespace platform {

using page_detail::CerrCapture;
using page_detail::mark_values;
using page_detail::register_modifiers;
using page_detail::ValueDictionary;

namespace {

// Put in front of every template's text, so that escaping never depends on the file.
constexpr std::string_view autoescape_pragma = "{{%AUTOESCAPE context=\"HTML\"}}";

}  // namespace

HtmlTemplate::HtmlTemplate() = default;
HtmlTemplate::~HtmlTemplate() = default;
HtmlTemplate::HtmlTemplate(HtmlTemplate&&) noexcept = default;
HtmlTemplate& HtmlTemplate::operator=(HtmlTemplate&&) noexcept = default;

std::pair<HtmlTemplate, Error> HtmlTemplate::parse(const std::string& name, const std::string& text) {
    // A cache of our own, made for this one template: ctemplate's global one would keep the
    // parsed file, and an edit would not show on the next load.
    HtmlTemplate t;
    t.name_ = name;
    t.text_size_ = text.size();
    t.cache_ = std::make_unique<ctemplate::TemplateCache>();
    std::string source;
    register_modifiers();
    const std::string marked = mark_values(text);
    source.reserve(autoescape_pragma.size() + marked.size());
    source.append(autoescape_pragma).append(marked);
    CerrCapture capture;
    if (!t.cache_->StringToTemplateCache(name, source, ctemplate::DO_NOT_STRIP)) {
        const std::string why = capture.message();
        return {HtmlTemplate(), Error("parse " + name + ": " + (why.empty() ? "not a valid template" : why))};
    }
    // Frozen, the cache expands without ever looking for the file on disk.
    t.cache_->Freeze();
    return {std::move(t), Error()};
}

std::pair<std::string, Error> HtmlTemplate::render(const TemplateValues& values) const {
    if (!cache_) return {{}, Error("render: no template loaded")};
    const ValueDictionary dictionary(values);
    std::string out;
    out.reserve(last_size_);
    CerrCapture capture;
    const bool expanded = cache_->ExpandNoLoad(name_, ctemplate::DO_NOT_STRIP, &dictionary, nullptr, &out);
    last_size_ = out.size();
    if (!expanded) {
        const std::string why = capture.message();
        return {std::move(out), Error("render " + name_ + ": " + (why.empty() ? "expansion failed" : why))};
    }
    return {std::move(out), Error()};
}

SharedBody HtmlTemplate::kept_render(const TemplateValues& values) const {
    if (kept_ && kept_values_ == values) return kept_;
    return nullptr;
}

SharedBody HtmlTemplate::keep_render(std::string&& text, const TemplateValues& values,
                                     HeldMemory&& counted) const {
    auto kept = std::make_shared<SharedBytes>();
    kept->bytes = std::move(text);
    kept->bytes.shrink_to_fit();  // kept for as long as the file is unchanged
    kept->held = std::move(counted);
    const std::size_t held = kept->held.held(), size = kept->bytes.capacity();
    if (held > size) {
        kept->held.remove(held - size);
    } else if (!kept->held.add(size - held)) {
        return kept;  // given once, not kept: the budget has no room to keep it
    }
    kept->copy_to_file();  // for connections to send from (sendfile)
    kept_ = kept;
    kept_values_ = values;
    return kept;
}

}  // namespace platform

// HTML page templates with contextual escaping, over ctemplate.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/held_memory.hpp"
#include "platform/base/shared_bytes.hpp"
#include "platform/page/template_values.hpp"

namespace ctemplate {
class TemplateCache;
}

namespace platform {

// One template file, parsed with HTML auto-escaping always on: every value is escaped for the
// place it lands in (HTML text, attribute, URL, script or style), whatever the file says. In a
// URL a value at the start has its scheme checked; one after it is percent-encoded for its part
// (path, query or fragment). In a script's code, outside a string, a comment or a regular
// expression, a value is written as a double-quoted string literal. Each object is used by one
// thread; any number of them may be loaded and rendered at once.
class HtmlTemplate {
public:
    HtmlTemplate();
    ~HtmlTemplate();
    HtmlTemplate(HtmlTemplate&&) noexcept;
    HtmlTemplate& operator=(HtmlTemplate&&) noexcept;

    // Parses `text` as a template named `name` (used in error messages), caching nothing. Errors
    // read like "parse template/jwt.html: ...".
    static std::pair<HtmlTemplate, Error> parse(const std::string& name, const std::string& text);

    // Renders the template; on failure the text holds what was produced before it stopped.
    std::pair<std::string, Error> render(const TemplateValues& values) const;
    // What a render is expected to take: as much as the last one, or before the first as much as
    // the template's text.
    std::size_t size_hint() const { return last_size_ != 0 ? last_size_ : text_size_; }

    // The text of the last render kept with these values (keep_render), or null. A template
    // renders the same values to the same bytes, so the page is kept and its replies share it
    // rather than each making and copying its own (our 139 KB page: 159,866 -> 17,085
    // instructions and 61 -> 43 us of server CPU a GET /index; bench/devices/kept-page.patch).
    SharedBody kept_render(const TemplateValues& values) const;
    // Keeps the text of a render that succeeded with `values`, for kept_render, and gives it as a
    // shared body. `counted` holds what the render was counted for; the kept text is counted at
    // its size from then on, for as long as anything holds it.
    SharedBody keep_render(std::string&& text, const TemplateValues& values, HeldMemory&& counted) const;

private:
    std::string name_;
    std::unique_ptr<ctemplate::TemplateCache> cache_;
    // What the last render gave: the next one's text is reserved at that size, rather than grown
    // as the expansion appends to it (with the reply taking the text over: 265k → 111k
    // instructions a GET /index of our page, bench/RESULTS.md).
    mutable std::size_t last_size_ = 0;
    std::size_t text_size_ = 0;
    mutable SharedBody kept_;
    mutable TemplateValues kept_values_;
};

}  // namespace platform

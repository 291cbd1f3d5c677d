// The pass that gives each placeholder in a URL or a script's code its modifier, before parsing.
#include "platform/page/escape_pass.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>

// ctemplate's own HTML parser: the one that decides where each placeholder lands, so that the
// escaping below sees a URL or a script exactly where ctemplate sees one. Debian installs no header
// for it; these are the 2.4 release's own (third_party/ctemplate).
#include <htmlparser/htmlparser.h>

#include "platform/page/template_modifiers.hpp"

namespace platform::page_detail {

namespace {

namespace hp = ctemplate_htmlparser;

// ctemplate's HTML parser, fed the template's text as ctemplate feeds it.
class HtmlContext {
public:
    HtmlContext() : parser_(hp::htmlparser_new()) {}
    ~HtmlContext() {
        if (parser_ != nullptr) hp::htmlparser_delete(parser_);
    }
    HtmlContext(const HtmlContext&) = delete;
    HtmlContext& operator=(const HtmlContext&) = delete;

    void text(std::string_view text) {
        while (parser_ != nullptr && !text.empty()) {
            const auto n = std::min<std::size_t>(text.size(), INT_MAX);
            hp::htmlparser_parse(parser_, text.data(), static_cast<int>(n));
            text.remove_prefix(n);
        }
    }
    // A placeholder stands here: its value is text the parser does not see.
    void inserted() {
        if (parser_ != nullptr) hp::htmlparser_insert_text(parser_);
    }

    // True where a value lands in a script element's code: not in a string, a comment or a
    // regular expression, nor in an event handler attribute.
    bool in_script_code() const {
        return parser_ != nullptr && hp::htmlparser_in_js(parser_) &&
               hp::htmlparser_state(parser_) != hp::HTMLPARSER_STATE_VALUE &&
               hp::htmlparser_js_state(parser_) == hp::JSPARSER_STATE_TEXT;
    }

    // The modifier for a value landing here, or null when it is not in a URL after its start.
    const UrlModifier* url_modifier() const {
        if (parser_ == nullptr || hp::htmlparser_state(parser_) != hp::HTMLPARSER_STATE_VALUE ||
            hp::htmlparser_attr_type(parser_) != hp::HTMLPARSER_ATTR_URI ||
            hp::htmlparser_is_url_start(parser_))
            return nullptr;
        const char* value = hp::htmlparser_value(parser_);
        const std::string_view before = value != nullptr ? value : "";
        if (before.find('#') != std::string_view::npos) return &url_fragment;
        if (before.find('?') != std::string_view::npos) return &url_query;
        const auto seen = static_cast<std::size_t>(hp::htmlparser_value_index(parser_));
        return seen > before.size() ? &url_unknown : &url_path;
    }

private:
    hp::htmlparser_ctx* parser_;
};

}  // namespace

std::string mark_values(std::string_view text) {
    HtmlContext html;
    std::string out;
    out.reserve(text.size() + 256);
    std::string open_delimiter = "{{", close_delimiter = "}}";
    while (!text.empty()) {
        const auto open = text.find(open_delimiter);
        html.text(text.substr(0, open));
        if (open == std::string_view::npos) break;
        out.append(text.substr(0, open));
        const auto body = open + open_delimiter.size();
        const auto close = text.find(close_delimiter, body);
        if (close == std::string_view::npos) {
            text.remove_prefix(open);
            break;
        }
        const std::string_view marker = text.substr(body, close - body);
        const std::string marker_end = close_delimiter;
        out.append(text.substr(open, close - open));
        const char kind = marker.empty() ? '\0' : marker.front();
        if (kind == '=' && marker.size() >= 2 && marker.back() == '=') {
            // {{=<% %>=}}: new delimiters from here on.
            const std::string_view pair = marker.substr(1, marker.size() - 2);
            const auto space = pair.find(' ');
            if (space != std::string_view::npos) {
                open_delimiter = pair.substr(0, space);
                close_delimiter = pair.substr(space + 1);
            }
        } else if (kind == '>') {
            html.inserted();
        } else if (kind != '!' && kind != '#' && kind != '/' && kind != '%' && kind != '=') {
            if (marker.find(':') == std::string_view::npos) {
                if (const UrlModifier* m = html.url_modifier())
                    out.append(":").append(m->name);
                else if (html.in_script_code())
                    out.append(":").append(js_string_name);
            }
            html.inserted();
        }
        out.append(marker_end);
        text.remove_prefix(close + marker_end.size());
    }
    out.append(text);
    return out;
}

}  // namespace platform::page_detail

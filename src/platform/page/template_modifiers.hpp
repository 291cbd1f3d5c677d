// The modifiers that escape a value in a URL after its start or in a script's code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <ctemplate/template_modifiers.h>

#include "platform/base/percent.hpp"

namespace platform::page_detail {

// ---- Values inside URLs ------------------------------------------------------------------------
//
// For a value that lands in a URL after the URL's start, ctemplate picks HTML escaping (quoted
// attribute) or query escaping with "+" for a space (unquoted), so a space stays raw in a path
// and "&", "=" and "#" pass into a query. The template's text is therefore marked before
// ctemplate parses it: each such placeholder without modifiers of its own gets one of the
// modifiers below, which percent-encode for the part of the URL the value lands in. They are
// registered as safe, so ctemplate adds no escaping of its own to them; their output holds only
// letters, digits, "%" and a few punctuation marks that mean nothing to HTML in an attribute,
// quoted or not. A value at a URL's start keeps ctemplate's own check of the scheme.

// Writes every byte as "%" and two upper-case hex digits, but for the unreserved characters of a
// URL and those in `keep`.
class PercentEncode final : public ctemplate::TemplateModifier {
public:
    explicit PercentEncode(std::string_view keep) : keep_(url_unreserved_and(keep)) {}

    void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*, ctemplate::ExpandEmitter* out,
                const std::string&) const override;

private:
    ByteSet keep_;
};

// A value in a path is one segment: "/", ":" (a scheme, right after "java"), "@" (user info),
// "?" and "#" are encoded. In a query "&", "=", "#" and "+" (a space, to a form decoder) are.
// "=" is encoded everywhere, as an unquoted attribute may not hold one; so are "&" and "'".
struct UrlModifier {
    const char* name;
    PercentEncode modifier;
};
extern const UrlModifier url_path;
extern const UrlModifier url_query;
extern const UrlModifier url_fragment;
// After more of a URL than the parser keeps: it may be a path or a query.
extern const UrlModifier url_unknown;

// ---- Values in a script, outside a string ------------------------------------------------------
//
// There ctemplate writes a value only when it reads as a number or a boolean, and null otherwise,
// so the value is lost. The template's text is marked for this modifier instead, which writes
// the value as a double-quoted string literal in the service's JSON form ("<", ">" and "&" as
// \u003c, \u003e and \u0026, quotes, backslash and line terminators escaped). "'", "`" and "$"
// are escaped too: ctemplate's parser does not know template literals, so the value may stand
// inside one, where a bare "`" would close it and "${" would run code.
inline constexpr const char* js_string_name = "x-js-string";

// Registers the modifiers above with ctemplate, once per process.
void register_modifiers();

}  // namespace platform::page_detail

// The modifiers that escape a value in a URL after its start or in a script's code.
#include "platform/page/template_modifiers.hpp"

#include "platform/formats/json_form.hpp"

namespace platform::page_detail {

// Hands each encoded piece straight to the emitter, so no encoded copy of the value is built here.
void PercentEncode::Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*,
                           ctemplate::ExpandEmitter* out, const std::string&) const {
    percent_encode_to(std::string_view(in, inlen), keep_,
                      [out](std::string_view piece) { out->Emit(piece.data(), piece.size()); });
}

const UrlModifier url_path{"x-url-path", PercentEncode("!$()*+,;")};
const UrlModifier url_query{"x-url-query", PercentEncode("!$()*,;:@/?")};
const UrlModifier url_fragment{"x-url-fragment", PercentEncode("!$()*+,;:@/?")};
// Keeps just the marks that both url_path and url_query keep, so the output holds in either: "+"
// goes because the query encodes it, and ":", "@", "/" and "?" because the path does.
const UrlModifier url_unknown{"x-url-part", PercentEncode("!$()*,;")};

namespace {

// The string literal modifier the header tells of.
class JsStringLiteral final : public ctemplate::TemplateModifier {
public:
    void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*, ctemplate::ExpandEmitter* out,
                const std::string&) const override {
        std::string literal;
        // The literal is made first and searched afterwards: a backslash put in before this call
        // would itself be escaped.
        json::write_string(literal, std::string_view(in, inlen));
        std::size_t plain = 0;  // start of the run that passes unchanged
        for (std::size_t i = 0; i < literal.size(); ++i) {
            const char* escaped = literal[i] == '\''  ? "\\u0027"
                                  : literal[i] == '`' ? "\\u0060"
                                  : literal[i] == '$' ? "\\u0024"
                                                      : nullptr;
            if (escaped == nullptr) continue;
            out->Emit(literal.data() + plain, i - plain);
            out->Emit(escaped, 6);
            plain = i + 1;
        }
        out->Emit(literal.data() + plain, literal.size() - plain);
    }
};
const JsStringLiteral js_string;

}  // namespace

void register_modifiers() {
    // A static's initializer runs once, and threads that arrive meanwhile wait for it, so no
    // caller goes on to parse before the names are registered.
    static const bool registered = [] {
        for (const UrlModifier* m : {&url_path, &url_query, &url_fragment, &url_unknown})
            ctemplate::AddXssSafeModifier(m->name, &m->modifier);
        ctemplate::AddXssSafeModifier(js_string_name, &js_string);
        return true;
    }();
    (void)registered;
}

}  // namespace platform::page_detail

#include "platform/page/templates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary_interface.h>
#include <ctemplate/template_modifiers.h>

// ctemplate's own HTML parser: the one that decides where each placeholder lands, so that the
// escaping below sees a URL or a script exactly where ctemplate sees one. Debian installs no header
// for it; these are the 2.4 release's own (third_party/ctemplate).
#include <htmlparser/htmlparser.h>

#include "platform/formats/json_form.hpp"

namespace platform {

namespace {

// Put in front of every template's text, so that escaping never depends on the file.
constexpr std::string_view autoescape_pragma = "{{%AUTOESCAPE context=\"HTML\"}}";

// ctemplate tells what is wrong with a template only by writing it to std::cerr. This buffer
// stands in front of std::cerr's own: what a thread writes while it holds a CerrCapture goes into
// that capture, everything else passes through unchanged.
class CerrTap : public std::streambuf {
public:
    CerrTap() : original_(std::cerr.rdbuf(this)) {}
    ~CerrTap() override { std::cerr.rdbuf(original_); }
    CerrTap(const CerrTap&) = delete;
    CerrTap& operator=(const CerrTap&) = delete;

    static inline thread_local std::string* capture = nullptr;

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        if (capture) {
            capture->push_back(traits_type::to_char_type(ch));
            return ch;
        }
        return original_->sputc(traits_type::to_char_type(ch));
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (capture) {
            capture->append(s, static_cast<std::size_t>(n));
            return n;
        }
        return original_->sputn(s, n);
    }

    int sync() override { return capture ? 0 : original_->pubsync(); }

private:
    std::streambuf* original_;
};

// Collects what ctemplate writes to std::cerr on this thread while the object lives.
class CerrCapture {
public:
    CerrCapture() {
        static CerrTap tap;
        CerrTap::capture = &text_;
    }
    ~CerrCapture() { CerrTap::capture = nullptr; }
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;

    // ctemplate's lines without their "ERROR: Template : " prefixes, joined by "; ".
    std::string message() const {
        std::string out;
        std::string_view rest = text_;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            for (bool stripped = true; stripped;) {
                stripped = false;
                for (std::string_view prefix : {"ERROR: ", "WARNING: ", "DFATAL: ", "Template : ", " "}) {
                    if (line.starts_with(prefix)) {
                        line.remove_prefix(prefix.size());
                        stripped = true;
                    }
                }
            }
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
                line.remove_suffix(1);
            }
            if (line.empty()) continue;
            if (!out.empty()) out += "; ";
            out += line;
        }
        return out;
    }

private:
    std::string text_;
};

// What tells one version of a file from another without reading it.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t mtime_seconds = 0;
    long mtime_nanoseconds = 0;

    static FileState of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    bool operator==(const FileState&) const = default;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A file's whole text, with the identity and state the file had when it was opened: the state
// always describes the text, even when the file changes meanwhile.
struct FileText {
    std::string text;
    FileState state;
};

std::pair<FileText, Error> read_file(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return {{}, Error("open " + path + ": " + system_message(errno))};
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return {{}, Error("stat " + path + ": " + system_message(errno))};
    FileText out{{}, FileState::of(st)};
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, Error("read " + path + ": " + system_message(errno))};
        if (n == 0) return {std::move(out), Error()};
        out.text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The values of one expansion, looked up where they are. ctemplate's own TemplateDictionary copies
// every value into an arena and records every name in a process-wide map under a lock that all
// threads share; a page of plain values needs neither. Names it does not hold read as ctemplate's
// built-in values or as empty, sections and included templates as hidden, as in an empty
// TemplateDictionary. (Measured: 2.6 % of the instructions of a GET /index, bench/RESULTS.md.)
class ValueDictionary final : public ctemplate::TemplateDictionaryInterface {
public:
    explicit ValueDictionary(const TemplateValues& values) : values_(values) {}

protected:
    ctemplate::TemplateString GetValue(const ctemplate::TemplateString& variable) const override {
        const std::string_view name(variable.data(), variable.size());
        for (const auto& [key, value] : values_)
            if (key == name) return ctemplate::TemplateString(value.data(), value.size());
        if (name == "BI_SPACE") return ctemplate::TemplateString(" ", 1);
        if (name == "BI_NEWLINE") return ctemplate::TemplateString("\n", 1);
        return ctemplate::TemplateString("", 0);
    }
    bool IsHiddenSection(const ctemplate::TemplateString&) const override { return true; }
    bool IsUnhiddenSection(const ctemplate::TemplateString&) const override { return false; }
    bool IsHiddenTemplate(const ctemplate::TemplateString&) const override { return true; }
    const char* GetIncludeTemplateName(const ctemplate::TemplateString&, int) const override {
        return nullptr;
    }
    // Only asked for about sections and templates that are shown, which none is.
    Iterator* CreateTemplateIterator(const ctemplate::TemplateString&) const override { return nullptr; }
    Iterator* CreateSectionIterator(const ctemplate::TemplateString&) const override { return nullptr; }
    void DumpToString(std::string* out, int level) const override {
        for (const auto& [key, value] : values_) {
            out->append(static_cast<std::size_t>(level) * ctemplate::kIndent, ' ');
            out->append(key).append(": >").append(value).append("<\n");
        }
    }

private:
    const TemplateValues& values_;
};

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
    explicit PercentEncode(std::string_view keep) : keep_(keep) {}

    void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*, ctemplate::ExpandEmitter* out,
                const std::string&) const override {
        static constexpr char hex[] = "0123456789ABCDEF";
        const char* plain = in;  // start of the run that passes unchanged
        const char* end = in + inlen;
        for (const char* p = in; p != end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
            if (unreserved || (c != 0 && keep_.find(static_cast<char>(c)) != std::string_view::npos))
                continue;
            if (p != plain) out->Emit(plain, static_cast<size_t>(p - plain));
            const char escaped[3] = {'%', hex[c >> 4], hex[c & 0xF]};
            out->Emit(escaped, sizeof escaped);
            plain = p + 1;
        }
        if (end != plain) out->Emit(plain, static_cast<size_t>(end - plain));
    }

private:
    std::string_view keep_;
};

// A value in a path is one segment: "/", ":" (a scheme, right after "java"), "@" (user info),
// "?" and "#" are encoded. In a query "&", "=", "#" and "+" (a space, to a form decoder) are.
// "=" is encoded everywhere, as an unquoted attribute may not hold one; so are "&" and "'".
struct UrlModifier {
    const char* name;
    PercentEncode modifier;
};
const UrlModifier url_path{"x-url-path", PercentEncode("!$()*+,;")};
const UrlModifier url_query{"x-url-query", PercentEncode("!$()*,;:@/?")};
const UrlModifier url_fragment{"x-url-fragment", PercentEncode("!$()*+,;:@/?")};
// After more of a URL than the parser keeps: it may be a path or a query.
const UrlModifier url_unknown{"x-url-part", PercentEncode("!$()*,;")};

// ---- Values in a script, outside a string ------------------------------------------------------
//
// There ctemplate writes a value only when it reads as a number or a boolean, and null otherwise,
// so the value is lost. The template's text is marked for this modifier instead, which writes
// the value as a double-quoted string literal in the service's JSON form ("<", ">" and "&" as
// \u003c, \u003e and \u0026, quotes, backslash and line terminators escaped). "'", "`" and "$"
// are escaped too: ctemplate's parser does not know template literals, so the value may stand
// inside one, where a bare "`" would close it and "${" would run code.
class JsStringLiteral final : public ctemplate::TemplateModifier {
public:
    void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*, ctemplate::ExpandEmitter* out,
                const std::string&) const override {
        std::string literal;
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
constexpr const char* js_string_name = "x-js-string";
const JsStringLiteral js_string;

void register_modifiers() {
    static const bool registered = [] {
        for (const UrlModifier* m : {&url_path, &url_query, &url_fragment, &url_unknown})
            ctemplate::AddXssSafeModifier(m->name, &m->modifier);
        ctemplate::AddXssSafeModifier(js_string_name, &js_string);
        return true;
    }();
    (void)registered;
}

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

// The template's text with each placeholder that lands in a URL after its start given the
// modifier for its part of the URL, and each one in a script's code the string literal modifier.
// Markers are read as ctemplate reads them; what ctemplate will refuse is passed on unchanged
// for it to report.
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

}  // namespace

HtmlTemplate::HtmlTemplate() = default;
HtmlTemplate::~HtmlTemplate() = default;
HtmlTemplate::HtmlTemplate(HtmlTemplate&&) noexcept = default;
HtmlTemplate& HtmlTemplate::operator=(HtmlTemplate&&) noexcept = default;

std::pair<HtmlTemplate, Error> HtmlTemplate::load(const std::string& path) {
    auto [file, err] = read_file(path);
    if (err) return {HtmlTemplate(), err};
    return parse(path, file.text);
}

namespace {

// What a thread keeps of one TemplateFile.
struct ParsedFile {
    FileState state;
    HtmlTemplate page;
};

}  // namespace

std::pair<HtmlTemplate, Error> HtmlTemplate::parse(const std::string& name, const std::string& text) {
    // A cache of our own, made for this one template: ctemplate's global one would keep the
    // parsed file, and an edit would not show on the next load.
    HtmlTemplate t;
    t.name_ = name;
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
    CerrCapture capture;
    if (!cache_->ExpandNoLoad(name_, ctemplate::DO_NOT_STRIP, &dictionary, nullptr, &out)) {
        const std::string why = capture.message();
        return {std::move(out), Error("render " + name_ + ": " + (why.empty() ? "expansion failed" : why))};
    }
    return {std::move(out), Error()};
}

TemplateFile::TemplateFile(std::string path) : path_(std::move(path)) {
    static std::atomic<std::uint64_t> next_id{0};
    id_ = next_id.fetch_add(1, std::memory_order_relaxed);
}

std::pair<const HtmlTemplate*, Error> TemplateFile::current() const {
    thread_local std::unordered_map<std::uint64_t, ParsedFile> parsed;
    const auto kept = parsed.find(id_);
    struct stat st {};
    if (kept != parsed.end() && ::stat(path_.c_str(), &st) == 0 && FileState::of(st) == kept->second.state)
        return {&kept->second.page, Error()};
    auto [file, err] = read_file(path_);
    HtmlTemplate page;
    if (!err) std::tie(page, err) = HtmlTemplate::parse(path_, file.text);
    if (err) {
        if (kept != parsed.end()) parsed.erase(kept);
        return {nullptr, err};
    }
    ParsedFile& entry = parsed[id_];
    entry = ParsedFile{file.state, std::move(page)};
    return {&entry.page, Error()};
}

}  // namespace platform

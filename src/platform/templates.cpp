#include "platform/templates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <system_error>

#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary_interface.h>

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

std::pair<std::string, Error> read_file(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return {{}, Error("open " + path + ": " + system_message(errno))};
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, Error("read " + path + ": " + system_message(errno))};
        if (n == 0) return {std::move(text), Error()};
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The values of one expansion, looked up where they are. ctemplate's own TemplateDictionary copies
// every value into an arena and records every name in a process-wide map under a lock that all
// threads share; a page of plain values needs neither. Names it does not hold read as ctemplate's
// built-in values or as empty, sections and included templates as hidden, as in an empty
// TemplateDictionary.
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

}  // namespace

HtmlTemplate::HtmlTemplate() = default;
HtmlTemplate::~HtmlTemplate() = default;
HtmlTemplate::HtmlTemplate(HtmlTemplate&&) noexcept = default;
HtmlTemplate& HtmlTemplate::operator=(HtmlTemplate&&) noexcept = default;

std::pair<HtmlTemplate, Error> HtmlTemplate::load(const std::string& path) {
    auto [text, err] = read_file(path);
    if (err) return {HtmlTemplate(), err};
    return parse(path, text);
}

std::pair<HtmlTemplate, Error> HtmlTemplate::parse(const std::string& name, const std::string& text) {
    // A cache of our own, made for this one template: ctemplate's global one would keep the
    // parsed file, and an edit would not show on the next load.
    HtmlTemplate t;
    t.name_ = name;
    t.cache_ = std::make_unique<ctemplate::TemplateCache>();
    std::string source;
    source.reserve(autoescape_pragma.size() + text.size());
    source.append(autoescape_pragma).append(text);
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

}  // namespace platform

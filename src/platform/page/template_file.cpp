// A template file kept parsed per thread while it stays the same, parsed anew when it changes.
#include "platform/page/template_file.hpp"

#include <sys/stat.h>

#include <atomic>
#include <tuple>
#include <unordered_map>

#include "platform/page/file_text.hpp"
#include "platform/page/templates.hpp"

namespace platform {

using page_detail::FileState;
using page_detail::read_file;

namespace {

// What a thread keeps of one TemplateFile.
struct ParsedFile {
    FileState state;
    HtmlTemplate page;
};

// This thread's templates, by TemplateFile.
std::unordered_map<std::uint64_t, ParsedFile>& thread_templates() {
    thread_local std::unordered_map<std::uint64_t, ParsedFile> parsed;
    return parsed;
}

}  // namespace

void TemplateFile::make_thread_state() {
    (void)thread_templates();
}

TemplateFile::TemplateFile(std::string path) : path_(std::move(path)) {
    static std::atomic<std::uint64_t> next_id{0};
    id_ = next_id.fetch_add(1, std::memory_order_relaxed);
}

std::pair<const HtmlTemplate*, Error> TemplateFile::current() const {
    auto& parsed = thread_templates();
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

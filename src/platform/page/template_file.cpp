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
using page_detail::FileText;
using page_detail::read_file;

namespace {

// What a thread keeps of one TemplateFile.
struct ParsedFile {
    FileState state;
    HtmlTemplate page;
};

// This thread's templates, by TemplateFile.
std::unordered_map<std::uint64_t, ParsedFile>& thread_templates() {
    // Built on a thread's first call and destroyed when that thread ends, so no lock guards it.
    thread_local std::unordered_map<std::uint64_t, ParsedFile> parsed;
    return parsed;
}

}  // namespace

void TemplateFile::make_thread_state() {
    (void)thread_templates();
}

TemplateFile::TemplateFile(std::string path) : path_(std::move(path)) {
    static std::atomic<std::uint64_t> next_id{0};
    // Ids are not reused, so a new object never finds pages kept for a destroyed one, as it could
    // if keyed by address. Relaxed order is enough, since only uniqueness matters.
    id_ = next_id.fetch_add(1, std::memory_order_relaxed);
}

TemplateFile::~TemplateFile() = default;

std::pair<const HtmlTemplate*, Error> TemplateFile::current() const {
    auto& parsed = thread_templates();
    const auto kept = parsed.find(id_);
    struct stat st {};
    // A failed stat also falls through, so that read_file makes the error to report.
    if (kept != parsed.end() && ::stat(path_.c_str(), &st) == 0 && FileState::of(st) == kept->second.state)
        return {&kept->second.page, Error()};
    auto [file, read_err] = read_file(path_);
    if (read_err) {
        // The page last parsed on any thread, which may be newer than this thread's own.
        Error err(read_err.message(), template_unreadable);
        std::shared_ptr<const FileText> last;
        {
            std::lock_guard lock(last_read_mutex_);
            // Only the pointer is copied under the lock; the parse below runs without holding up
            // other threads.
            last = last_read_;
        }
        // When this thread's page already has that state, parsing again would give the same page,
        // so its own is returned below.
        if (last && (kept == parsed.end() || !(kept->second.state == last->state))) {
            auto [page, parse_err] = HtmlTemplate::parse(path_, last->text);
            if (!parse_err) {
                ParsedFile& entry = parsed[id_];
                entry = ParsedFile{last->state, std::move(page)};
                return {&entry.page, std::move(err)};
            }
        }
        return {kept != parsed.end() ? &kept->second.page : nullptr, std::move(err)};
    }
    auto text = std::make_shared<const FileText>(std::move(file));
    auto [page, err] = HtmlTemplate::parse(path_, text->text);
    {
        std::lock_guard lock(last_read_mutex_);
        if (err)
            last_read_.reset();
        else if (!last_read_ || !(last_read_->state == text->state))
            last_read_ = text;
    }
    if (err) {
        // Otherwise a later failed read would still return this page from before the parse error.
        if (kept != parsed.end()) parsed.erase(kept);
        return {nullptr, err};
    }
    ParsedFile& entry = parsed[id_];
    // The state comes from the read, not from the stat above, as the file may have changed between
    // the two.
    entry = ParsedFile{text->state, std::move(page)};
    return {&entry.page, Error()};
}

}  // namespace platform

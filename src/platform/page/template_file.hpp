// A template file kept parsed per thread while it stays the same, parsed anew when it changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/error.hpp"

namespace platform {

class HtmlTemplate;

namespace page_detail {
struct FileText;
}

// The code of TemplateFile::current()'s error when the file could not be read (rather than parsed).
inline constexpr int template_unreadable = 1;

// A template file kept parsed while it stays the same: each call looks at the file once (stat)
// and parses it anew only when it is another file (a rename over it) or in another state (size,
// modification time to the nanosecond) than when last parsed. Each thread keeps its own parsed
// copy, until the thread ends, so threads share nothing while they render. A file that cannot be
// read or parsed is tried again on every call.
//
// While the file cannot be read (gone, or no descriptor to open it with), the page last parsed
// from it is kept: a thread that has none, or an older one, parses the text that any thread last
// read. A file that reads but does not parse drops that text.
class TemplateFile {
public:
    explicit TemplateFile(std::string path);
    ~TemplateFile();

    // The template as the file holds it now, or why not: errors read like "open
    // template/jwt.html: no such file or directory" or "parse template/jwt.html: ...". When the file
    // cannot be read, the error has the code template_unreadable and comes with the page last
    // parsed from the file, if there is one. The pointer stays valid on the calling thread until
    // its next call on this object.
    std::pair<const HtmlTemplate*, Error> current() const;

    // Makes the calling thread's keeping of templates, for a thread that renders to call before
    // it serves: made on a first page while memory is short, glibc would end the process.
    static void make_thread_state();

private:
    std::string path_;
    std::uint64_t id_;  // this object among the ones each thread keeps templates for
    // The text last read and parsed, on any thread; replaced only when the file changes.
    mutable std::mutex last_read_mutex_;
    mutable std::shared_ptr<const page_detail::FileText> last_read_;
};

}  // namespace platform

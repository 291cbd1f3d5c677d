// A template file kept parsed per thread while it stays the same, parsed anew when it changes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/base/error.hpp"

namespace platform {

class HtmlTemplate;

// A template file kept parsed while it stays the same: each call looks at the file once (stat)
// and parses it anew only when it is another file (a rename over it) or in another state (size,
// modification time to the nanosecond) than when last parsed. Each thread keeps its own parsed
// copy, until the thread ends, so threads share nothing while they render. A file that cannot be
// read or parsed is tried again on every call.
class TemplateFile {
public:
    explicit TemplateFile(std::string path);

    // The template as the file holds it now, with HtmlTemplate::load's errors. The pointer
    // stays valid on the calling thread until its next call on this object.
    std::pair<const HtmlTemplate*, Error> current() const;

    // Makes the calling thread's keeping of templates, for a thread that renders to call before
    // it serves: made on a first page while memory is short, glibc would end the process.
    static void make_thread_state();

private:
    std::string path_;
    std::uint64_t id_;  // this object among the ones each thread keeps templates for
};

}  // namespace platform

// A file's whole text read with the identity and state it had, and that state compared by stat.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/base/error.hpp"

namespace platform::page_detail {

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

// A file's whole text, with the identity and state the file had when it was opened: the state
// always describes the text, even when the file changes meanwhile.
struct FileText {
    std::string text;
    FileState state;
};

// Errors read like "open template/jwt.html: no such file or directory".
std::pair<FileText, Error> read_file(const std::string& path);

}  // namespace platform::page_detail

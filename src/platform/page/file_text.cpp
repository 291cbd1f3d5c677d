// A file's whole text read with the identity and state it had, and that state compared by stat.
#include "platform/page/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::page_detail {

namespace {

// Opens the path once and takes both the state and the bytes from that one descriptor, so a rename
// over the path in between cannot pair one file's state with another file's text. The descriptor's
// owner closes it on every return.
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

}  // namespace

std::pair<FileText, Error> read_file(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return {{}, Error("open " + path + ": " + system_message(errno))};
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return {{}, Error("stat " + path + ": " + system_message(errno))};
    FileText out{{}, FileState::of(st)};
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        // A signal can interrupt the read before any byte arrives, so that case is retried;
        // another failure drops the text gathered so far.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, Error("read " + path + ": " + system_message(errno))};
        if (n == 0) return {std::move(out), Error()};
        out.text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace platform::page_detail

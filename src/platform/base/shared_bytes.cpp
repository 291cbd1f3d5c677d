// Bytes made once and read by many: their copy in a sealed memory file.
#include "platform/base/shared_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

SharedBytes::~SharedBytes() {
    if (file_ >= 0) ::close(file_);
}

void SharedBytes::copy_to_file() {
    if (file_ >= 0) return;
    const std::size_t size = bytes.size() + chunked_body_end.size();
    if (!held.add(size)) return;
    const int fd = ::memfd_create("shared-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // Sealed, the file can change no more: the kernel may send its pages long after the call.
    if (fd < 0 || !write_all(fd, bytes) || !write_all(fd, chunked_body_end) ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        if (fd >= 0) ::close(fd);
        held.remove(size);
        return;
    }
    file_ = fd;
}

}  // namespace platform

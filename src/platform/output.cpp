#include "platform/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace platform {

namespace {
// Past this much unwritten output, writers wait: a stalled console slows the service down
// instead of growing its memory.
constexpr std::size_t max_pending = 16 << 20;
}  // namespace

GatheringWriter::GatheringWriter(int fd) : fd_(fd), thread_([this] { drain(); }) {}

GatheringWriter::~GatheringWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void GatheringWriter::write(std::string_view piece) {
    if (piece.empty()) return;
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return pending_.size() < max_pending || stopping_; });
    const bool was_idle = pending_.empty();
    pending_.append(piece);
    queued_ += piece.size();
    lock.unlock();
    if (was_idle) wake_.notify_one();
}

void GatheringWriter::flush() {
    std::unique_lock lock(mutex_);
    const auto target = queued_;
    wake_.notify_one();
    written_.wait(lock, [&] { return done_ >= target; });
}

void GatheringWriter::drain() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
        if (pending_.empty() && stopping_) return;
        batch.swap(pending_);
        lock.unlock();
        std::size_t off = 0;
        while (off < batch.size()) {
            const ssize_t n = ::write(fd_, batch.data() + off, batch.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a closed or failing stream drops what is left of the batch
            off += static_cast<std::size_t>(n);
        }
        lock.lock();
        done_ += batch.size();
        batch.clear();
        written_.notify_all();
    }
}

GatheringWriter& standard_output() {
    static GatheringWriter writer(STDOUT_FILENO);
    return writer;
}

GatheringWriter& standard_error() {
    static GatheringWriter writer(STDERR_FILENO);
    return writer;
}

std::string log_prefix(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string log_line(std::string_view message, std::time_t when) {
    std::string line = log_prefix(when);
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

void log(std::string_view message) {
    standard_error().write(log_line(message, std::time(nullptr)));
}

void flush_output() {
    standard_output().flush();
    standard_error().flush();
}

}  // namespace platform

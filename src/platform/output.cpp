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
// A thread keeps its batch buffers for the next burst, unless one burst made them this large.
constexpr std::size_t max_kept_batch = 1 << 20;

// The batch open on this thread, if any.
thread_local ThreadOutputBatch* open_batch = nullptr;

// Writes all of `bytes`; a closed or failing stream drops what is left.
void write_all(int fd, std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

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
    if (open_batch != nullptr) return open_batch->add(*this, piece);
    hand_over(piece);
}

void GatheringWriter::hand_over(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return pending_.size() < max_pending || stopping_; });
    queued_ += bytes.size();
    if (pending_.empty() && !writing_) {
        // Nothing is ahead of these bytes: write them from here, which spares the writer thread
        // a wake-up for every burst. What arrives meanwhile waits in pending_ for that thread.
        write_unlocked(lock, bytes);
        const bool more = !pending_.empty() || stopping_;
        lock.unlock();
        written_.notify_all();
        if (more) wake_.notify_one();
        return;
    }
    const bool was_idle = pending_.empty();
    pending_.append(bytes);
    lock.unlock();
    if (was_idle) wake_.notify_one();
}

void GatheringWriter::write_unlocked(std::unique_lock<std::mutex>& lock, std::string_view bytes) {
    writing_ = true;
    lock.unlock();
    write_all(fd_, bytes);
    lock.lock();
    writing_ = false;
    done_ += bytes.size();
}

void GatheringWriter::flush() {
    ThreadOutputBatch::flush();
    std::unique_lock lock(mutex_);
    const auto target = queued_;
    wake_.notify_one();
    written_.wait(lock, [&] { return done_ >= target; });
}

void GatheringWriter::drain() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !writing_ && (!pending_.empty() || stopping_); });
        if (pending_.empty()) return;
        batch.swap(pending_);
        write_unlocked(lock, batch);
        batch.clear();
        written_.notify_all();
    }
}

ThreadOutputBatch::ThreadOutputBatch(std::function<void()> on_first)
    : on_first_(std::move(on_first)), outer_(open_batch) {
    open_batch = this;
}

ThreadOutputBatch::~ThreadOutputBatch() {
    flush();
    open_batch = outer_;
}

void ThreadOutputBatch::add(GatheringWriter& writer, std::string_view piece) {
    const bool first = empty_;
    empty_ = false;
    auto it = gathered_.begin();
    while (it != gathered_.end() && it->first != &writer) ++it;
    if (it == gathered_.end()) it = gathered_.insert(it, {&writer, std::string()});
    it->second.append(piece);
    if (first && on_first_) on_first_();
}

void ThreadOutputBatch::flush() {
    ThreadOutputBatch* batch = open_batch;
    if (batch == nullptr || batch->empty_) return;
    batch->empty_ = true;
    // The buffers stay with the thread for its next burst.
    for (auto& [writer, bytes] : batch->gathered_) {
        if (bytes.empty()) continue;
        writer->hand_over(bytes);
        bytes.clear();
        if (bytes.capacity() > max_kept_batch) std::string().swap(bytes);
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
    // The prefix changes once a second: each thread keeps the last one it made, which also keeps
    // the C library's time zone lock off the request path (8 % of the instructions of a POST /test,
    // bench/RESULTS.md).
    thread_local std::time_t second = -1;
    thread_local std::string prefix;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        prefix = log_prefix(now);
        second = now;
    }
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    standard_error().write(line);
}

void flush_output() {
    standard_output().flush();
    standard_error().flush();
}

}  // namespace platform

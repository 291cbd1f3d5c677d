#include "platform/base/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace platform {

namespace {
// The writer's thread and a thread's batch keep their buffers for the next burst, unless one
// burst made them this large.
constexpr std::size_t max_kept_batch = 1 << 20;
// How long the writer's thread lets output gather once woken from idle: short beside what a
// reader of the console notices, and at full load (about 70 MB/s of traces) far less than the
// queue holds.
constexpr auto gather_pause = std::chrono::milliseconds(1);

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

// A write to a regular file or to /dev/null never waits for a reader; to anything else (a pipe,
// a terminal, a socket) it may wait for ever.
bool never_waits(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    struct stat null {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           st.st_rdev == null.st_rdev;
}

bool ends_line(std::string_view bytes) {
    return bytes.empty() || bytes.back() == '\n';
}

std::uint64_t line_breaks(std::string_view bytes) {
    return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

}  // namespace

std::string dropped_lines_text(std::uint64_t lines) {
    return "console: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
           " dropped while the output was not read";
}

std::string GatheringWriter::plain_dropped_notice(std::uint64_t lines) {
    return dropped_lines_text(lines) + "\n";
}

GatheringWriter::GatheringWriter(int fd, std::size_t queue_bound, DroppedNotice dropped_notice)
    : fd_(fd), bound_(queue_bound), dropped_notice_(std::move(dropped_notice)), direct_(never_waits(fd)) {
    if (!direct_) thread_ = std::thread([this] { drain(); });
}

GatheringWriter::~GatheringWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void GatheringWriter::write(std::string_view piece) {
    if (piece.empty()) return;
    if (open_batch != nullptr) return open_batch->add(*this, piece);
    hand_over(piece);
}

void GatheringWriter::hand_over(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    if (direct_) {
        // Held under the lock, which keeps the pieces whole and in order.
        write_all(fd_, bytes);
        queued_ += bytes.size();
        done_ += bytes.size();
        return;
    }
    if (dropping_) return drop(bytes);
    if (skipping_) {
        // The rest of a line counted as dropped: writing resumes at the next line start.
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) return;
        skipping_ = false;
        bytes.remove_prefix(end + 1);
        if (bytes.empty()) return;
    }
    if (!drained() && pending_.size() + in_flight_ + bytes.size() > bound_) {
        start_dropping();
        return drop(bytes);
    }
    const bool was_idle = pending_.empty();
    queued_ += bytes.size();
    pending_.append(bytes);
    lock.unlock();
    if (was_idle) wake_.notify_one();
}

void GatheringWriter::start_dropping() {
    dropping_ = true;
    // The line still open at the queue's end goes with what is dropped, when it is all still
    // queued; else its start is being written already, and the line is cut.
    const auto last_break = pending_.rfind('\n');
    cut_line_ = last_break == std::string::npos && !before_pending_ends_line_;
    if (cut_line_) return;
    const std::size_t keep = last_break == std::string::npos ? 0 : last_break + 1;
    done_ += pending_.size() - keep;  // taken back: counted as done, so that flushes still end
    pending_.resize(keep);
}

void GatheringWriter::drop(std::string_view bytes) {
    const auto lines = line_breaks(bytes);
    dropped_now_ += lines;
    dropped_all_ += lines;
    dropped_ends_line_ = ends_line(bytes);
}

void GatheringWriter::resume() {
    std::uint64_t lines = dropped_now_;
    if (!dropped_ends_line_) {
        // The dropped text ends inside a line: that line counts as dropped, and what is left of
        // it when it comes is dropped too.
        ++lines;
        ++dropped_all_;
        skipping_ = true;
    }
    std::string notice = dropped_notice_(lines);
    if (cut_line_) notice.insert(0, 1, '\n');
    dropped_now_ = 0;
    dropping_ = false;
    cut_line_ = false;
    queued_ += notice.size();
    pending_.append(notice);
    notice_end_ = queued_;
}

bool GatheringWriter::flush(std::chrono::steady_clock::time_point deadline) {
    ThreadOutputBatch::flush();
    std::unique_lock lock(mutex_);
    const bool was_dropping = dropping_;
    const auto target = queued_;
    ++flushers_;
    wake_.notify_one();  // cuts the writer's pause short
    const bool written = written_.wait_until(lock, deadline, [&] {
        return done_ >= target && (!was_dropping || (!dropping_ && done_ >= notice_end_));
    });
    --flushers_;
    return written;
}

std::uint64_t GatheringWriter::dropped_lines() const {
    std::lock_guard lock(mutex_);
    return dropped_all_;
}

void GatheringWriter::drain() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (pending_.empty() && !stopping_) {
            wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
            // Woken from idle: let more gather first. A busy service then wakes this thread
            // about once per pause instead of once per loop pass, each wake-up being a system
            // call on the serving thread and a context switch on its cores (measured: without
            // the pause, 18 % fewer POST /test per second, bench/RESULTS.md).
            wake_.wait_for(lock, gather_pause, [&] { return stopping_ || flushers_ > 0; });
        }
        if (pending_.empty()) return;
        batch.swap(pending_);
        before_pending_ends_line_ = ends_line(batch);
        in_flight_ = batch.size();
        writing_ = true;
        lock.unlock();
        write_all(fd_, batch);
        lock.lock();
        writing_ = false;
        in_flight_ = 0;
        done_ += batch.size();
        batch.clear();
        if (batch.capacity() > max_kept_batch) std::string().swap(batch);
        // Drained: say what was dropped, and take pieces again.
        if (dropping_ && pending_.empty()) resume();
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
    // A piece past what a batch keeps is not copied into it: what was gathered goes first, then
    // the piece itself, while its caller still holds it.
    if (piece.size() > max_kept_batch) {
        flush();
        return writer.hand_over(piece);
    }
    // This batch is the thread's open one: the piece is gathered as a piece made in place is.
    std::string& gathered = *GatheringWriter::batch_piece_of(writer);
    const std::size_t start = gathered.size();
    gathered.append(piece);
    GatheringWriter::batch_piece_made(gathered, start);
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

std::string* GatheringWriter::batch_piece_of(GatheringWriter& writer) {
    ThreadOutputBatch* batch = open_batch;
    if (batch == nullptr) return nullptr;
    auto it = batch->gathered_.begin();
    while (it != batch->gathered_.end() && it->first != &writer) ++it;
    if (it == batch->gathered_.end()) it = batch->gathered_.insert(it, {&writer, std::string()});
    return &it->second;
}

void GatheringWriter::batch_piece_made(std::string& gathered, std::size_t start) {
    ThreadOutputBatch* batch = open_batch;
    if (gathered.size() == start) return;
    const bool first = batch->empty_;
    batch->empty_ = false;
    // A piece past what a batch keeps leaves at once, behind what was gathered before it.
    if (gathered.size() - start > max_kept_batch) return ThreadOutputBatch::flush();
    if (first && batch->on_first_) batch->on_first_();
}

GatheringWriter& standard_output() {
    static GatheringWriter writer(STDOUT_FILENO);
    return writer;
}

GatheringWriter& standard_error() {
    static GatheringWriter writer(
        STDERR_FILENO, GatheringWriter::default_queue_bound,
        [](std::uint64_t lines) { return log_line(dropped_lines_text(lines), std::time(nullptr)); });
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

namespace {

// The prefix changes once a second: each thread keeps the last one it made, which also keeps the
// C library's time zone lock off the request path (8 % of the instructions of a POST /test,
// bench/RESULTS.md).
struct ThreadPrefix {
    std::time_t second = -1;
    std::string prefix;
};

ThreadPrefix& thread_prefix() {
    thread_local ThreadPrefix kept;
    return kept;
}

}  // namespace

void make_log_thread_state() {
    (void)thread_prefix();
}

std::string_view log_prefix_now() {
    auto& [second, prefix] = thread_prefix();
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        prefix = log_prefix(now);
        second = now;
    }
    return prefix;
}

void log(std::string_view message) {
    log_made([&](std::string& line) { line.append(message); });
}

void flush_output() {
    // One deadline for both streams: 2 s at most in all (see GatheringWriter::flush).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    standard_output().flush(deadline);
    standard_error().flush(deadline);
}

}  // namespace platform

// Console and log output: standard output for the banner and traces, dated log lines on
// standard error.
#pragma once

#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// Writes to a file descriptor in the order pieces are handed in. A piece that finds nothing
// unwritten ahead of it is written at once by the thread that hands it in; what arrives while a
// write is under way is gathered and written together by a thread of the writer's own. So under
// load many lines leave in one system call while an idle service still writes each line at
// once. Each piece handed to write() stays whole.
class GatheringWriter {
public:
    explicit GatheringWriter(int fd);
    ~GatheringWriter();
    GatheringWriter(const GatheringWriter&) = delete;
    GatheringWriter& operator=(const GatheringWriter&) = delete;

    // Hands `piece` over, or gathers it on this thread while a ThreadOutputBatch is open here.
    void write(std::string_view piece);
    // Returns once everything handed in before the call has been written, this thread's
    // gathered output included.
    void flush();

private:
    friend class ThreadOutputBatch;
    void hand_over(std::string_view bytes);
    void drain();
    // Writes `bytes` with the lock released, marked as writing meanwhile; `lock` is held again after.
    void write_unlocked(std::unique_lock<std::mutex>& lock, std::string_view bytes);

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::string pending_;
    std::uint64_t queued_ = 0;  // bytes handed in so far
    std::uint64_t done_ = 0;    // bytes written (or dropped on a write error) so far
    bool writing_ = false;      // a thread is writing to fd_
    bool stopping_ = false;
    std::thread thread_;
};

// While one is open on a thread, what that thread writes through any GatheringWriter is gathered
// here and handed over by flush(), one piece per writer, in the order written: a thread that
// serves many requests in a burst takes each writer's lock once per burst instead of once per
// line. `on_first` runs when a piece arrives with nothing gathered, so that the thread can
// arrange the flush (an event loop posts one behind the work that is ready). Closing flushes.
// The writers must outlive it. (Measured: a third more POST /test per second than a lock taken
// per line, bench/RESULTS.md.)
class ThreadOutputBatch {
public:
    explicit ThreadOutputBatch(std::function<void()> on_first);
    ~ThreadOutputBatch();
    ThreadOutputBatch(const ThreadOutputBatch&) = delete;
    ThreadOutputBatch& operator=(const ThreadOutputBatch&) = delete;

    // Hands over what the calling thread has gathered, if it has a batch open.
    static void flush();

private:
    friend class GatheringWriter;
    void add(GatheringWriter& writer, std::string_view piece);

    std::function<void()> on_first_;
    std::vector<std::pair<GatheringWriter*, std::string>> gathered_;
    bool empty_ = true;
    ThreadOutputBatch* outer_;
};

// The process's standard output and standard error.
GatheringWriter& standard_output();
GatheringWriter& standard_error();

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string log_prefix(std::time_t when);
// The dated line for `message`, with a line break added when it lacks one.
std::string log_line(std::string_view message, std::time_t when);
// Writes a dated log line to standard error.
void log(std::string_view message);

// Writes out everything pending on both streams; call before the process ends.
void flush_output();

}  // namespace platform

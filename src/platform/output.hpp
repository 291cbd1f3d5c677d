// Console and log output: standard output for the banner and traces, dated log lines on
// standard error.
#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// Writes to a file descriptor from a thread of its own. What arrives while a write is under way
// is gathered into the next one, so under load many lines leave in one system call while an idle
// service still writes each line at once. Each piece handed to write() stays whole.
class GatheringWriter {
public:
    explicit GatheringWriter(int fd);
    ~GatheringWriter();
    GatheringWriter(const GatheringWriter&) = delete;
    GatheringWriter& operator=(const GatheringWriter&) = delete;

    void write(std::string_view piece);
    // Returns once everything handed in before the call has been written.
    void flush();

private:
    void drain();

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::string pending_;
    std::uint64_t queued_ = 0;   // bytes handed in so far
    std::uint64_t done_ = 0;     // bytes written (or dropped on a write error) so far
    bool stopping_ = false;
    std::thread thread_;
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

// Console and log output: standard output for the banner and traces, dated log lines on
// standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// Writes to a file descriptor in the order pieces are handed in, on a thread of the writer's own:
// the threads that hand pieces in only append them to a bounded queue and never call write(2)
// themselves, so a console nobody reads (a full pipe, a stopped terminal, a paused pager) never
// holds up a request. What arrives while a write is under way, or within a millisecond of the first
// piece after a quiet spell, is gathered and written together, so under load many lines leave in
// one system call. When the queue is full, what arrives is dropped and its lines counted until the
// queue has drained; then one line (`dropped_notice`) says how many were dropped, and writing goes
// on. Kept text is never reordered nor cut inside a line: the open line at the queue's end is
// dropped with the rest, and writing resumes at a line start, the rest of a dropped line being
// dropped as it comes (only a line longer than the queue can be cut; the notice then starts on a
// line of its own). On a regular file or /dev/null, which never wait for a reader, the handing
// thread writes at once instead (decided once, when made).
class GatheringWriter {
public:
    // Makes the line that tells how many lines were dropped.
    using DroppedNotice = std::function<std::string(std::uint64_t lines)>;

    // At most `queue_bound` bytes wait at once, those being written included (one piece larger
    // than the bound is taken when nothing waits, since its caller holds it anyway).
    explicit GatheringWriter(int fd, std::size_t queue_bound = default_queue_bound,
                             DroppedNotice dropped_notice = plain_dropped_notice);
    ~GatheringWriter();
    GatheringWriter(const GatheringWriter&) = delete;
    GatheringWriter& operator=(const GatheringWriter&) = delete;

    // 4 MiB per stream: the traces of some 15,000 POST /test (268 bytes each), 60 ms of full load
    // (about 250,000 a second), so a reader's short pause (a pager or a terminal catching up)
    // costs no line; both streams together stay under 1 % of the request memory budget, which is
    // all a console nobody reads can cost.
    static constexpr std::size_t default_queue_bound = 4 << 20;
    // "console: N lines dropped while the output was not read\n"
    static std::string plain_dropped_notice(std::uint64_t lines);

    // Hands `piece` over, or gathers it on this thread while a ThreadOutputBatch is open here.
    // Never waits for the file descriptor.
    void write(std::string_view piece);
    // Waits until everything handed in before the call has been written (this thread's gathered
    // output included, and the dropped-lines line if lines were dropped), or until `deadline`;
    // returns whether everything was written. A console nobody reads would otherwise hold the
    // caller for ever.
    bool flush(std::chrono::steady_clock::time_point deadline);
    // flush() bounded to 2 s: long enough for any console that is read, short enough that a
    // process ending with nobody reading its console still ends promptly.
    bool flush() { return flush(std::chrono::steady_clock::now() + std::chrono::seconds(2)); }

    // Lines dropped so far, in all.
    std::uint64_t dropped_lines() const;

    // Hands over the piece `make` appends to the string it is given, as write() would: made in
    // place in this thread's batch while one is open here, so that a line made of several parts
    // (a dated log line, a request's traces) is copied nowhere on its way. `make` writes no
    // output itself; when it throws, nothing of its piece is kept.
    template <class Make>
    void write_made(Make&& make) {
        if (std::string* gathered = batch_piece()) {
            const std::size_t start = gathered->size();
            try {
                make(*gathered);
            } catch (...) {
                gathered->resize(start);
                throw;
            }
            return batch_piece_made(*gathered, start);
        }
        std::string piece;
        make(piece);
        write(piece);
    }

private:
    friend class ThreadOutputBatch;
    // This writer's gathered text in the batch open on this thread, to append a piece to; null
    // when no batch is open here.
    static std::string* batch_piece_of(GatheringWriter& writer);
    std::string* batch_piece() { return batch_piece_of(*this); }
    // A piece was appended to `gathered`, this thread's batch_piece(), from `start`.
    static void batch_piece_made(std::string& gathered, std::size_t start);
    void hand_over(std::string_view bytes);
    void drop(std::string_view bytes);
    void start_dropping();
    // Queues the dropped-lines line and takes pieces again; mutex_ is held.
    void resume();
    bool drained() const { return pending_.empty() && !writing_; }
    void drain();

    const int fd_;
    const std::size_t bound_;
    const DroppedNotice dropped_notice_;
    // Decided once, when made: fd_ is a regular file or /dev/null, where write(2) never waits for
    // a reader; the handing thread then writes itself and no queue or thread is needed
    // (measured: 5-9 % more POST /test per second than through the writer's thread, with the
    // output on /dev/null as bench/run has it, bench/RESULTS.md).
    const bool direct_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::string pending_;
    std::size_t in_flight_ = 0;             // bytes handed to write(2) by the writer's thread
    bool before_pending_ends_line_ = true;  // what was taken before pending_ ends with a line break
    std::uint64_t queued_ = 0;              // bytes taken so far
    std::uint64_t done_ = 0;  // bytes written (or given up on a write error, or taken back) so far
    bool writing_ = false;    // the writer's thread is writing to fd_
    bool stopping_ = false;
    int flushers_ = 0;  // threads waiting in flush()
    // While dropping, every piece is dropped until the queue has drained.
    bool dropping_ = false;
    bool dropped_ends_line_ = true;  // what was taken and dropped ends with a line break
    bool cut_line_ = false;          // a line was cut: its start had been written already
    bool skipping_ = false;          // the rest of a dropped line is dropped as it comes
    std::uint64_t notice_end_ = 0;   // queued_ once the last dropped-lines line was queued
    std::uint64_t dropped_now_ = 0;  // lines dropped since the last dropped-lines line
    std::uint64_t dropped_all_ = 0;
    std::thread thread_;
};

// While one is open on a thread, what that thread writes through any GatheringWriter is gathered
// here and handed over by flush(), one piece per writer, in the order written: a thread that
// serves many requests in a burst takes each writer's lock once per burst instead of once per
// line. `on_first` runs when a piece arrives with nothing gathered, so that the thread can
// arrange the flush (an event loop posts one behind the work that is ready). A piece larger than
// 1 MiB is handed over at once, behind what was gathered, rather than copied. Closing flushes.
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
// The prefix of a log line made now ("YYYY/MM/DD HH:MM:SS "), held by the calling thread until its
// next call.
std::string_view log_prefix_now();
// Writes a dated log line to standard error whose message `make` appends to the string it is
// given, in place; a line break is added when it lacks one.
template <class Make>
void log_made(Make&& make) {
    standard_error().write_made([&](std::string& line) {
        line.append(log_prefix_now());
        const std::size_t start = line.size();
        make(line);
        if (line.size() == start || line.back() != '\n') line.push_back('\n');
    });
}
// Makes the calling thread's state for log(): glibc ends the process when it cannot record the
// destructor of a thread's variable on its first use, as it may not once memory runs short, so a
// thread that logs calls this before it serves.
void make_log_thread_state();

// "console: N lines dropped while the output was not read" (N = 1: "1 line").
std::string dropped_lines_text(std::uint64_t lines);

// Writes out everything pending on both streams; call before the process ends. Waits 2 s at
// most in all, so that a console nobody reads cannot keep the process from ending.
void flush_output();

}  // namespace platform

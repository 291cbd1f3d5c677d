#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/output.hpp"

namespace {

// A pipe whose read end is drained by a thread of its own, so writers never block on it.
class Sink {
public:
    Sink() {
        EXPECT_EQ(::pipe(fds_), 0);
        reader_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, n);
        });
    }
    ~Sink() { close_and_take(); }
    int fd() const { return fds_[1]; }
    // Everything written, once the write end is closed.
    std::string close_and_take() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
        if (reader_.joinable()) reader_.join();
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::string text_;
};

// A pipe nobody reads until start_reading(); from then on a thread of its own reads it.
class UnreadPipe {
public:
    UnreadPipe() { EXPECT_EQ(::pipe(fds_), 0); }
    ~UnreadPipe() {
        start_reading();
        close_and_take();
    }
    int fd() const { return fds_[1]; }
    void start_reading() {
        if (reader_.joinable()) return;
        reader_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, n);
        });
    }
    std::string close_and_take() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
        if (reader_.joinable()) reader_.join();
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::string text_;
};

// Runs `f` on a thread of its own and fails when it has not returned within 10 s (it would
// have waited on the pipe).
void returns_at_once(const std::function<void()>& f) {
    auto done = std::async(std::launch::async, f);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "write() waited";
}

std::string line(int i) {
    std::string text = "line " + std::to_string(i) + " ";
    text.append(static_cast<std::size_t>(i % 61), 'x').push_back('\n');
    return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
        text.remove_prefix(lines.back().size());
    }
    return lines;
}

std::string piece(int thread, int i) {
    // Lengths vary so that some pieces straddle the writes that gather them.
    std::string text = "<";
    text.append(std::to_string(thread)).append(":").append(std::to_string(i));
    text.append(static_cast<std::size_t>(i % 97), 'x').append(">");
    return text;
}

// A temporary regular file, which the writer writes to from the handing threads themselves.
class TempFile {
public:
    TempFile() : file_(std::tmpfile()) { EXPECT_NE(file_, nullptr); }
    ~TempFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    int fd() const { return fileno(file_); }
    std::string close_and_take() {
        std::string text(static_cast<std::size_t>(::lseek(fd(), 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        return text;
    }

private:
    std::FILE* file_;
};

// Six threads write 3,000 pieces each, half of them in batches as event loops do, the others a
// piece at a time; returns what reached the file descriptor.
template <class Target>
std::string written_by_threads(Target& target, int threads, int pieces) {
    {
        platform::GatheringWriter writer(target.fd());
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&writer, t, pieces] {
                if (t % 2 == 0) {
                    platform::ThreadOutputBatch batch(nullptr);
                    for (int i = 0; i < pieces; ++i) {
                        writer.write(piece(t, i));
                        if (i % 10 == 9) platform::ThreadOutputBatch::flush();
                    }
                } else {
                    for (int i = 0; i < pieces; ++i) writer.write(piece(t, i));
                }
            });
        }
        for (auto& w : workers) w.join();
        writer.flush();
    }
    return target.close_and_take();
}

// A pipe goes through the writer's queue and thread; a regular file is written by the handing
// threads at once, with no lock between them.
TEST(GatheringWriter, KeepsEachThreadsPiecesWholeAndInOrder) {
    constexpr int threads = 6, pieces = 3000;
    Sink pipe;
    TempFile file;
    const std::pair<const char*, std::string> outputs[] = {
        {"pipe", written_by_threads(pipe, threads, pieces)},
        {"regular file", written_by_threads(file, threads, pieces)},
    };
    for (const auto& [name, out] : outputs) {
        SCOPED_TRACE(name);
        std::vector<int> next(threads, 0);
        for (std::size_t at = 0; at < out.size();) {
            const auto end = out.find('>', at);
            ASSERT_NE(end, std::string::npos);
            const std::string got = out.substr(at, end + 1 - at);
            const int t = std::stoi(got.substr(1));
            ASSERT_GE(t, 0);
            ASSERT_LT(t, threads);
            ASSERT_EQ(got, piece(t, next[t])) << "at byte " << at;
            ++next[t];
            at = end + 1;
        }
        for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], pieces) << "thread " << t;
    }
}

// A piece handed in whole, or made in place by write_made, whose parts are appended one by one.
void put(platform::GatheringWriter& writer, std::string_view piece, bool made) {
    if (!made) return writer.write(piece);
    writer.write_made([&](std::string& out) {
        for (const char c : piece) out += c;
    });
}

TEST(ThreadOutputBatch, HoldsOutputUntilFlushedAndAsksForOneFlushPerBurst) {
    for (const bool made : {false, true}) {
        Sink sink;
        {
            platform::GatheringWriter writer(sink.fd());
            int asked = 0;
            {
                platform::ThreadOutputBatch batch([&] { ++asked; });
                put(writer, "a", made);
                put(writer, "b", made);
                put(writer, "", made);
                EXPECT_EQ(asked, 1);
                platform::ThreadOutputBatch::flush();
                put(writer, "", made);  // nothing gathered: no flush asked for
                EXPECT_EQ(asked, 1);
                put(writer, "c", made);
                EXPECT_EQ(asked, 2);
            }                        // closing flushes "c"
            put(writer, "d", made);  // no batch open any more: handed over at once
            writer.flush();
        }
        EXPECT_EQ(sink.close_and_take(), "abcd") << made;
    }
}

TEST(ThreadOutputBatch, HandsALargePieceOverAtOnceBehindWhatWasGathered) {
    for (const bool made : {false, true}) {
        Sink sink;
        const std::string large(2 << 20, 'L');
        {
            platform::GatheringWriter writer(sink.fd());
            int asked = 0;
            {
                platform::ThreadOutputBatch batch([&] { ++asked; });
                put(writer, "a", made);
                put(writer, large, made);  // "a" and it are handed over now
                put(writer, "c", made);
                EXPECT_EQ(asked, 2);  // "c" starts a new burst
            }
            writer.flush();
        }
        EXPECT_EQ(sink.close_and_take(), "a" + large + "c") << made;
    }
}

// A piece whose making fails leaves nothing of itself behind, in a batch or out of one.
TEST(ThreadOutputBatch, KeepsNothingOfAPieceWhoseMakingThrows) {
    for (const bool in_batch : {false, true}) {
        Sink sink;
        {
            platform::GatheringWriter writer(sink.fd());
            std::optional<platform::ThreadOutputBatch> batch;
            if (in_batch) batch.emplace(nullptr);
            writer.write("a\n");
            EXPECT_THROW(writer.write_made([](std::string& out) {
                out += "half a line";
                throw std::runtime_error("no room");
            }),
                         std::runtime_error);
            writer.write_made([](std::string& out) { out += "b\n"; });
            batch.reset();
            writer.flush();
        }
        EXPECT_EQ(sink.close_and_take(), "a\nb\n") << in_batch;
    }
}

TEST(GatheringWriter, DropsWholeLinesOnAPipeNobodyReadsAndSaysHowManyOnceItDrains) {
    constexpr int before = 50000, after = 1000;  // 2.3 MB before: far past the pipe and the queue
    constexpr std::size_t bound = 256 << 10;
    UnreadPipe pipe;
    std::string out;
    std::uint64_t dropped = 0;
    {
        platform::GatheringWriter writer(pipe.fd(), bound);
        returns_at_once([&] {
            for (int i = 0; i < before; ++i) writer.write(line(i));
        });
        dropped = writer.dropped_lines();
        EXPECT_GT(dropped, 0u);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(writer.flush(t0 + std::chrono::milliseconds(200)));  // nobody reads: gives up
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        pipe.start_reading();
        EXPECT_TRUE(writer.flush());
        for (int i = before; i < before + after; ++i) writer.write(line(i));
        EXPECT_TRUE(writer.flush());
        EXPECT_EQ(writer.dropped_lines(), dropped);
    }
    out = pipe.close_and_take();
    // Lines before whole and in order, a dropped-lines line (one per stretch of drops, each
    // after the lines kept before it: the pipe may take a little while nobody reads), then every
    // later line.
    const auto lines = lines_of(out);
    ASSERT_GT(lines.size(), static_cast<std::size_t>(after));
    const std::size_t last_notice = lines.size() - after - 1;
    int next = 0;
    std::uint64_t kept = 0, told = 0;
    for (std::size_t at = 0; at <= last_notice; ++at) {
        if (lines[at].starts_with("console: ")) {
            const auto n = std::stoull(std::string(lines[at].substr(9)));
            EXPECT_EQ(lines[at], platform::dropped_lines_text(n) + "\n");
            told += n;
            continue;
        }
        ASSERT_NE(at, last_notice) << "no dropped-lines line before the later lines";
        while (next < before && lines[at] != line(next)) ++next;
        ASSERT_LT(next, before) << "cut or reordered: " << lines[at];
        ++next;
        ++kept;
    }
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(told, dropped);
    EXPECT_EQ(kept + dropped, static_cast<std::uint64_t>(before));
    EXPECT_LE(kept * 20, bound + (64 << 10)) << "more kept than the queue and the pipe hold";
    for (int i = 0; i < after; ++i) EXPECT_EQ(lines[last_notice + 1 + i], line(before + i));
}

TEST(GatheringWriter, NeverCutsALineMadeOfSeveralPieces) {
    // As on standard output, lines are made of several pieces, and a line break may start a
    // piece; half the pieces go through a thread's batch, whose pieces end inside lines.
    constexpr int lines_before = 40000, lines_after = 500;
    std::string text;
    for (int i = 0; i < lines_before + lines_after; ++i) text += line(i);
    const std::size_t split = text.find(line(lines_before));
    const auto write_cut = [&text](platform::GatheringWriter& writer, std::size_t from, std::size_t to) {
        const std::size_t sizes[] = {7, 13, 29, 1, 40};
        std::size_t n = 0;
        std::optional<platform::ThreadOutputBatch> batch;
        for (std::size_t at = from; at < to; ++n) {
            if (n % 50 == 0) {
                if (batch)
                    batch.reset();
                else
                    batch.emplace(nullptr);
            }
            const std::size_t size = std::min(sizes[n % 5], to - at);
            writer.write(std::string_view(text).substr(at, size));
            if (n % 10 == 9) platform::ThreadOutputBatch::flush();
            at += size;
        }
    };
    UnreadPipe pipe;
    std::uint64_t dropped = 0;
    {
        platform::GatheringWriter writer(pipe.fd(), 64 << 10);
        returns_at_once([&] { write_cut(writer, 0, split); });
        dropped = writer.dropped_lines();
        EXPECT_GT(dropped, 0u);
        pipe.start_reading();
        EXPECT_TRUE(writer.flush());
        returns_at_once([&] { write_cut(writer, split, text.size()); });
        EXPECT_TRUE(writer.flush());
        EXPECT_EQ(writer.dropped_lines(), dropped);
    }
    const std::string out = pipe.close_and_take();
    int next = 0, notices = 0, kept = 0;
    std::uint64_t told = 0;
    for (const auto got : lines_of(out)) {
        if (got.starts_with("console: ")) {
            ++notices;
            told += std::stoull(std::string(got.substr(9)));
            EXPECT_LE(next, lines_before) << "a notice among the lines written after draining";
            continue;
        }
        ++kept;
        // Each line whole; the ones between stand for the dropped ones.
        while (next < lines_before + lines_after && line(next) != got) ++next;
        ASSERT_LT(next, lines_before + lines_after) << "cut or reordered: " << got;
        ++next;
    }
    EXPECT_EQ(next, lines_before + lines_after);
    EXPECT_GE(notices, 1);
    EXPECT_EQ(told, dropped);
    EXPECT_EQ(static_cast<std::uint64_t>(kept) + dropped,
              static_cast<std::uint64_t>(lines_before + lines_after));
    EXPECT_TRUE(out.ends_with(line(lines_before + lines_after - 1)));
}

TEST(GatheringWriter, WritesToARegularFileAtOnceAndInOrder) {
    // A regular file never waits for a reader: the handing thread writes, nothing is queued.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        platform::GatheringWriter writer(fileno(file), 16);
        std::string expected;
        for (int i = 0; i < 100; ++i) {
            writer.write(line(i));
            expected += line(i);
            std::string got(expected.size(), '\0');
            ASSERT_EQ(::pread(fileno(file), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
            ASSERT_EQ(got, expected);
        }
        EXPECT_TRUE(writer.flush());
        EXPECT_EQ(writer.dropped_lines(), 0u);  // far past its queue bound of 16 bytes, yet nothing dropped
    }
    std::fclose(file);
}

TEST(GatheringWriter, DroppedLinesText) {
    EXPECT_EQ(platform::dropped_lines_text(1), "console: 1 line dropped while the output was not read");
    EXPECT_EQ(platform::dropped_lines_text(1234),
              "console: 1234 lines dropped while the output was not read");
}

}  // namespace

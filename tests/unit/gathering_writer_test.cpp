#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/output.hpp"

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

std::string piece(int thread, int i) {
    // Lengths vary so that some pieces straddle the writes that gather them.
    std::string text = "<";
    text.append(std::to_string(thread)).append(":").append(std::to_string(i));
    text.append(static_cast<std::size_t>(i % 97), 'x').append(">");
    return text;
}

TEST(GatheringWriter, KeepsEachThreadsPiecesWholeAndInOrder) {
    constexpr int threads = 6, pieces = 3000;
    Sink sink;
    {
        platform::GatheringWriter writer(sink.fd());
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&writer, t] {
                // Half the threads gather in batches, as event loops do; the others hand over
                // each piece.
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
    const std::string out = sink.close_and_take();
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

TEST(ThreadOutputBatch, HoldsOutputUntilFlushedAndAsksForOneFlushPerBurst) {
    Sink sink;
    std::string out;
    {
        platform::GatheringWriter writer(sink.fd());
        int asked = 0;
        {
            platform::ThreadOutputBatch batch([&] { ++asked; });
            writer.write("a");
            writer.write("b");
            EXPECT_EQ(asked, 1);
            platform::ThreadOutputBatch::flush();
            writer.write("c");
            EXPECT_EQ(asked, 2);
        }  // closing flushes "c"
        writer.write("d");  // no batch open any more: handed over at once
        writer.flush();
    }
    EXPECT_EQ(sink.close_and_take(), "abcd");
}

}  // namespace

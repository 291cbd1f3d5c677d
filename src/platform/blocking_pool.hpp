// Threads for work that blocks: a task never waits for another, since a new thread is started
// whenever none is idle; threads left idle for a minute end.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class BlockingPool {
public:
    BlockingPool();
    void submit(std::function<void()> task);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
        std::size_t idle = 0;
    };
    static void work(const std::shared_ptr<State>& state);

    // Workers share the state, so a worker still busy when the pool goes away finishes safely.
    std::shared_ptr<State> state_;
};

}  // namespace platform

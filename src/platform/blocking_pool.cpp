/*
 * Tasks queue under one mutex and run unlocked on detached workers, which take the oldest first
 * and wait once none are left.
 */
#include "platform/blocking_pool.hpp"

#include <chrono>
#include <thread>

namespace platform {

BlockingPool::BlockingPool() : state_(std::make_shared<State>()) {}

void BlockingPool::submit(std::function<void()> task) {
    bool spawn;
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
        // A woken worker counts as idle until it relocks, its task still queued: with two idle, a
        // third quick submit sees 3 > 2 and spawns.
        spawn = state_->tasks.size() > state_->idle;
    }
    if (spawn)
        std::thread([state = state_] { work(state); }).detach();
    else
        state_->ready.notify_one();
}

void BlockingPool::work(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->tasks.empty()) {
            ++state->idle;
            const bool woke =
                state->ready.wait_for(lock, std::chrono::seconds(60), [&] { return !state->tasks.empty(); });
            --state->idle;
            if (!woke) return;
        }
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        // Destroys the captures while unlocked: a destructor calling submit() would deadlock under
        // the mutex.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace platform

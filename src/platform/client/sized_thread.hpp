// A thread with a stack of the size asked for.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace platform {

// A thread with a stack of the size asked for, which std::thread cannot be given. Throws
// std::system_error when no thread can be had, as std::thread does.
class SizedThread {
public:
    SizedThread(std::size_t stack_size, std::function<void()> run);
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;
    ~SizedThread() { join(); }

    void join();

private:
    static void* start(void* self) noexcept;

    std::function<void()> run_;
    pthread_t thread_{};
    bool joined_ = false;
};

}  // namespace platform

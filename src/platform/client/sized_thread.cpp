// A thread with a stack of the size asked for.
#include "platform/client/sized_thread.hpp"

#include <system_error>
#include <utility>

namespace platform {

SizedThread::SizedThread(std::size_t stack_size, std::function<void()> run) : run_(std::move(run)) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, stack_size);
        if (rc == 0) rc = pthread_create(&thread_, &attr, &SizedThread::start, this);
        pthread_attr_destroy(&attr);
    }
    // A constructor that throws runs no destructor, so join() never meets a thread_ that was not
    // created.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "http client thread");
}

void SizedThread::join() {
    if (joined_) return;
    // Joining a pthread_t twice is undefined, so the destructor does nothing after an explicit
    // join().
    joined_ = true;
    pthread_join(thread_, nullptr);
}

void* SizedThread::start(void* self) noexcept {
    // An exception escaping run_ meets noexcept and ends the process through std::terminate.
    static_cast<SizedThread*>(self)->run_();
    return nullptr;
}

}  // namespace platform

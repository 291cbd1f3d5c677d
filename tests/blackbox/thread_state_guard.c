// Preloaded into the service by test_thread_state.py. glibc records the destructor of a thread's
// variable when the variable is first used on that thread, and when memory is short and the record
// cannot be allocated it ends the process with the message below. This library makes that happen
// whenever a thread records such a destructor after it has begun network I/O (accepted, connected,
// sent or received), as though memory were short then: every thread must make its variables before
// it serves. The stack of the late first use follows the message, for finding the variable.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static __thread int serving;

typedef int (*thread_atexit_fn)(void (*)(void*), void*, void*);
typedef int (*accept_fn)(int, struct sockaddr*, socklen_t*);
typedef int (*accept4_fn)(int, struct sockaddr*, socklen_t*, int);
typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);
typedef ssize_t (*recv_fn)(int, void*, size_t, int);
typedef ssize_t (*recvmsg_fn)(int, struct msghdr*, int);
typedef ssize_t (*send_fn)(int, const void*, size_t, int);
typedef ssize_t (*sendmsg_fn)(int, const struct msghdr*, int);

static thread_atexit_fn next_thread_atexit;
static accept_fn next_accept;
static accept4_fn next_accept4;
static connect_fn next_connect;
static recv_fn next_recv;
static recvmsg_fn next_recvmsg;
static send_fn next_send;
static sendmsg_fn next_sendmsg;

static void say(const char* text) {
    (void)!write(STDERR_FILENO, text, strlen(text));
}

static void* next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (f == NULL) {
        say("thread_state_guard: cannot find ");
        say(name);
        say("\n");
        abort();
    }
    return f;
}

// Resolved before the program starts, so that no thread races to resolve them.
__attribute__((constructor)) static void resolve(void) {
    next_thread_atexit = (thread_atexit_fn)next("__cxa_thread_atexit_impl");
    next_accept = (accept_fn)next("accept");
    next_accept4 = (accept4_fn)next("accept4");
    next_connect = (connect_fn)next("connect");
    next_recv = (recv_fn)next("recv");
    next_recvmsg = (recvmsg_fn)next("recvmsg");
    next_send = (send_fn)next("send");
    next_sendmsg = (sendmsg_fn)next("sendmsg");
}

int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso) {
    if (serving) {
        say("Fatal glibc error: failed to register TLS destructor: out of memory\n");
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
        abort();
    }
    return next_thread_atexit(destructor, object, dso);
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
    serving = 1;
    return next_accept(fd, address, length);
}

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    serving = 1;
    return next_accept4(fd, address, length, flags);
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
    serving = 1;
    return next_connect(fd, address, length);
}

ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    serving = 1;
    return next_recv(fd, buffer, length, flags);
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
    serving = 1;
    return next_recvmsg(fd, message, flags);
}

ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    serving = 1;
    return next_send(fd, buffer, length, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    serving = 1;
    return next_sendmsg(fd, message, flags);
}

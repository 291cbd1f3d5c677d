// Times a server's start: from just before exec to the port accepting a connection, and to the
// first reply. Usage: startup PORT CORES-MASK-LIST RUNS -- program args...
// The program's output goes to /dev/null. Prints one line per start: "START connect_us=.. reply_us=..".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// CLOCK_MONOTONIC does not jump when the wall clock is set, so differences between two calls stay
// valid; 2 s and 500000 ns give 2000500.
static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
    if (argc < 6 || strcmp(argv[4], "--") != 0) {
        fprintf(stderr, "usage: startup PORT CORES RUNS -- program args...\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    cpu_set_t cores;
    CPU_ZERO(&cores);
    // strtok cuts argv[2] up in place; "0,2" sets CPUs 0 and 2.
    for (char* p = strtok(argv[2], ","); p; p = strtok(NULL, ",")) CPU_SET(atoi(p), &cores);
    const int runs = atoi(argv[3]);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    const char request[] = "GET /nothing HTTP/1.1\r\nHost: bench\r\n\r\n";

    for (int i = 0; i < runs; ++i) {
        const double start = now_us();
        const pid_t pid = fork();
        if (pid == 0) {
            // Set in the child only, and kept across execv, so the program runs on the listed
            // cores while the timing parent keeps its own.
            sched_setaffinity(0, sizeof cores, &cores);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execv(argv[5], argv + 5);
            // Reached only when execv fails; _exit skips the stdio buffers copied from the parent,
            // and the waitpid poll below sees the exit.
            _exit(127);
        }
        double connected = 0, replied = 0;
        while (now_us() - start < 5e6) {
            // Each attempt takes a new socket, since one whose connect failed cannot portably be
            // reused.
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) {
                connected = now_us();
                // sizeof counts the terminating NUL, which must not be sent.
                if (write(fd, request, sizeof request - 1) == (ssize_t)(sizeof request - 1)) {
                    char buf[4096];
                    if (read(fd, buf, sizeof buf) > 0) replied = now_us();
                }
                close(fd);
                break;
            }
            close(fd);
            if (waitpid(pid, NULL, WNOHANG) == pid) break;
            usleep(50);
        }
        kill(pid, SIGTERM);
        // Waits for the child to end, so that it no longer holds the port when the next run forks.
        waitpid(pid, NULL, 0);
        if (connected == 0) {
            fprintf(stderr, "startup: the server did not start listening\n");
            return 1;
        }
        printf("START connect_us=%.0f reply_us=%.0f\n", connected - start, replied - start);
        fflush(stdout);
        usleep(100000);
    }
    return 0;
}

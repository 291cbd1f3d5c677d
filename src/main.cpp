#include <signal.h>

#include <cstdlib>

#include "platform/output.hpp"
#include "server.hpp"

int main() {
    // A client that goes away mid-reply must end only its own connection.
    signal(SIGPIPE, SIG_IGN);

    platform::standard_output().write("OAuth VOQ\n");
    const platform::Error e = run();
    if (e) platform::standard_error().write(e.message() + ")\n");
    platform::flush_output();
    // Connections and blocking work may still be under way on other threads: end here, without
    // tearing them down.
    std::_Exit(e ? 1 : 0);
}

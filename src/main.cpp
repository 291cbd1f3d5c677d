#include <signal.h>

#include <cstdlib>

#include "platform/output.hpp"
#include "server.hpp"
#include "store.hpp"

int main() {
    // A client that goes away mid-reply must end only its own connection.
    signal(SIGPIPE, SIG_IGN);

    platform::standard_output().write("OAuth VOQ\n");
    const platform::Error e = run();
    int status = 0;
    if (e.code() == schemaFailed) {
        platform::standard_error().write(e.message() + "\n");
        status = 2;
    } else if (e) {
        platform::standard_error().write(e.message() + ")\n");
        status = 1;
    }
    platform::flush_output();
    // Connections and blocking work may still be under way on other threads: end here, without
    // tearing them down.
    std::_Exit(status);
}

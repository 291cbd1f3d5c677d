#include <signal.h>

#include <cstdlib>

#include "platform/base/output.hpp"
#include "server.hpp"
#include "store.hpp"
#include "texts.hpp"

int main() {
    // A client that goes away mid-reply must end only its own connection.
    (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal number

    platform::standard_output().write(oauth_voq::texts::banner);
    const platform::Error e = oauth_voq::run();
    int status = 0;
    if (e.code() == oauth_voq::schema_failed) {
        platform::standard_error().write(e.message() + "\n");
        status = 2;
    } else if (e) {
        platform::standard_error().write(e.message() + ")\n");
        status = 1;
    }
    platform::flush_output();  // 2 s at most: a console nobody reads must not keep the process alive
    // Connections and code exchanges may still be under way on other threads: end here, without
    // tearing them down.
    std::_Exit(status);
}

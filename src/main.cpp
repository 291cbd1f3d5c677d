#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/base/output.hpp"
#include "server.hpp"
#include "store.hpp"
#include "texts.hpp"

namespace {

// --help and --version are answered before anything is opened: no auth.db is made, no port
// bound. Other arguments are ignored.
constexpr std::string_view help_text =
    R"(oauth-voq: a service for exercising an OAuth 2.0 and JSON Web Token set-up on a workstation.

Usage: oauth-voq [-h | --help | --version]

It serves HTTP on port 8080 of every interface:
  GET  /index            the developer page, rendered from template/jwt.html
  POST /test             mints an HS256 test token with the caller's claims, signed with the
                         caller's secret
  GET  /oauth/redirect   the redirect target of the authorization-code flow: trades the code at
                         the token endpoint
  POST /oauth/refresh    trades a refresh token at the token endpoint
and keeps the SQLite database auth.db (created with its table when absent). Both files are
read relative to the working directory.

Settings, read from the environment at start-up:
  OAUTH_CLIENT_ID        the client identifier issued by the authorization server
  OAUTH_CLIENT_SECRET    the client secret (sent only in token requests, never written out)
  OAUTH_REDIRECT_URI     the redirect URI registered for the client
                         (default http://localhost:8080/callback)
  OAUTH_TOKEN_URL        the token endpoint, an https:// URL
  SSL_CERT_FILE          a file of certificates to trust for the token endpoint
  SSL_CERT_DIR           a directory of hashed certificates to trust for it
                         (without either, the system's trusted certificates)
  HTTPS_PROXY, https_proxy
                         the proxy of https requests
  HTTP_PROXY, http_proxy the proxy of http requests (the exchange makes none)
  NO_PROXY, no_proxy     hosts reached without a proxy (loopback always is)

Options:
  -h, --help             print this text and exit
  --version              print the version and exit
)";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            const std::string_view text =
                arg == "--version" ? "oauth-voq " OAUTH_VOQ_VERSION "\n" : help_text;
            const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
            return written && std::fflush(stdout) == 0 ? 0 : 1;
        }
    }

    // A client that goes away mid-reply must end only its own connection.
    (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal number

    platform::standard_output().write(oauth_voq::texts::banner);
    const oauth_voq::Settings settings = oauth_voq::read_settings();
    const platform::Error e = oauth_voq::run(settings);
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

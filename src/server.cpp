#include "server.hpp"

#include <sys/resource.h>

#include "middleware.hpp"
#include "platform/http_server.hpp"
#include "platform/json_form.hpp"
#include "platform/output.hpp"
#include "platform/serve_mux.hpp"

void server::serveHTTP(platform::ResponseWriter& w, platform::Request& r) {
    const auto wrapped = logRequestMiddleware(
        [this](platform::ResponseWriter& w, platform::Request& r) { router.serve(w, r); });
    wrapped(w, r);
}

void server::response(platform::ResponseWriter& w, const platform::Request&,
                      const std::optional<boost::json::value>& data, int status) {
    w.header().add("Content-type", "application/json");
    w.write_header(status);
    if (!data) return;
    std::string body;
    if (const auto* text = data->if_string()) body.reserve(text->size() + 16);  // a token, mostly
    if (platform::Error e = platform::json::write_value(body, *data)) {
        platform::log("Cannot encode to json (err=" + e.message() + ")\n");
        return;
    }
    body.push_back('\n');
    if (!w.write(body)) platform::log("Cannot encode to json (err=write failed)\n");
}

namespace {

// A long-running server should not run out of descriptors at the soft limit's default. Raising
// it is a help, not a need: when the system refuses, the service serves within the limit it has.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

platform::Error run() {
    server s;
    s.routes();

    s.store = std::make_unique<dbStore>();
    if (platform::Error e = s.store->Open()) return e;
    struct CloseStore {
        Store& store;
        ~CloseStore() { store.Close(); }
    } close_store{*s.store};

    raise_open_file_limit();
    platform::ServeMux mux;
    mux.handle("/", [&s](platform::ResponseWriter& w, platform::Request& r) { s.serveHTTP(w, r); });

    platform::log("servering http port " + std::to_string(8080));
    platform::HttpServer http(":8080",
                              [&mux](platform::ResponseWriter& w, platform::Request& r) { mux.serve(w, r); });
    return http.listen_and_serve();
}

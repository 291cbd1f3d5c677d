#include "server.hpp"

#include <sys/resource.h>

#include <functional>

#include "platform/base/held_memory.hpp"
#include "platform/base/output.hpp"
#include "platform/formats/json_form.hpp"
#include "platform/page/template_file.hpp"
#include "platform/server/http_server.hpp"
#include "platform/server/serve_mux.hpp"
#include "platform/token/token_signer.hpp"
#include "texts.hpp"

namespace oauth_voq {

Settings read_settings() {
    return {read_exchange_settings(), platform::read_client_settings()};
}

server::server(const Settings& from)
    : settings(from.exchange),
      client(from.client),
      traded_codes(max_traded_codes, traded_code_lifetime),
      logged_router_(logRequestMiddleware(RouteRequest{&router})) {}

void server::serveHTTP(platform::Response& w, platform::Request& r) {
    logged_router_(w, r);
}

void server::response(platform::Response& w, const platform::Request&,
                      const std::optional<boost::json::value>& data, int status) {
    w.header().add("Content-type", "application/json");
    w.write_header(status);
    if (!data) return;
    std::string& body = w.body_buffer();
    const std::size_t start = body.size();
    if (platform::Error e = platform::json::write_value(body, *data)) {
        body.resize(start);
        platform::log(std::string(texts::cannot_encode) + e.message() + ")\n");
        return;
    }
    body.push_back('\n');
}

void server::response(platform::Response& w, const platform::Request&, std::string_view text, int status) {
    std::string& body = w.body_buffer();
    body.reserve(body.size() + text.size() + 16);  // the quotes, the line break, seldom an escape
    platform::json::write_string(body, text);
    json_response(w, status);
}

void server::json_response(platform::Response& w, int status) {
    w.header().add("Content-type", "application/json");
    w.write_header(status);
    w.body_buffer().push_back('\n');
}

platform::ServeMux request_handler(server& s) {
    s.routes();
    platform::ServeMux mux;
    mux.handle("/", std::bind_front(&server::serveHTTP, &s));
    return mux;
}

namespace {

// A long-running server should not run out of descriptors at the soft limit's default. Raising
// it is a help, not a need: when the system refuses, the service serves within the limit it has.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);  // refused: serve within the soft limit (above)
    }
}

}  // namespace

platform::Error run(const Settings& settings) {
    server s(settings);
    platform::ServeMux mux = request_handler(s);

    s.store = std::make_unique<dbStore>();
    if (platform::Error e = s.store->Open()) return e;
    struct CloseStore {
        Store& store;
        // The process ends right after serving stops; a failed close changes nothing for it.
        ~CloseStore() { (void)store.Close(); }
    } close_store{*s.store};

    raise_open_file_limit();
    platform::give_large_blocks_straight_back();
    platform::log(std::string(texts::serving_port) + std::to_string(service_port));
    // What the handlers keep per thread, made on each loop thread before it serves.
    std::string address = ":";
    address += std::to_string(service_port);
    platform::HttpServer http(address, std::move(mux), [] {
        platform::jwt::make_signer_thread_state();
        platform::TemplateFile::make_thread_state();
    });
    return http.listen_and_serve();
}

}  // namespace oauth_voq

// The exchanges under way: their requests, the redirects followed, the replies and errors given.
#include "platform/client/exchange.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/base/ascii.hpp"
#include "platform/base/event_loop.hpp"
#include "platform/client/client_settings.hpp"
#include "platform/formats/json_read.hpp"
#include "platform/http/status_text.hpp"

namespace platform {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr int max_requests = 10;
constexpr long connect_timeout_s = 30;  // libcurl counts the TLS handshake in this too
constexpr auto tls_handshake_timeout = std::chrono::seconds(10);
constexpr long keepalive_s = 30;
constexpr long idle_connection_s = 90;
constexpr long max_idle_connections = 100;
// The parsed trusted certificates are kept on the multi handle and shared by every handshake.
constexpr long ca_cache_s = 24 * 60 * 60;
// Exchanges at once past which their memory is handed back to the system when they are over.
FloodGauge exchanges_at_once{256};

bool is_redirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Header fields that must not follow a redirect to another host.
bool is_credential(std::string_view name) {
    return iequals(name, "Authorization") || iequals(name, "Www-Authenticate") || iequals(name, "Cookie") ||
           iequals(name, "Cookie2");
}

// The header list of one request. libcurl's own Accept, Content-Type and Expect are removed when
// the caller has none: a request carries only what it was given.
Slist header_list(const Headers& headers, bool with_body, bool same_host) {
    std::vector<std::string> lines;
    for (const auto& f : headers.fields()) {
        if (iequals(f.name, "Content-Length")) continue;
        if (!with_body && iequals(f.name, "Content-Type")) continue;
        if (!same_host && is_credential(f.name)) continue;
        // "Name;" is libcurl's spelling of a field with an empty value.
        lines.push_back(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
    }
    if (!headers.get("Accept")) lines.push_back("Accept:");
    if (!headers.get("Content-Type")) lines.push_back("Content-Type:");
    lines.push_back("Expect:");

    Slist list;
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) return nullptr;
        (void)list.release();
        list.reset(grown);
    }
    return list;
}

// Sets options of a transfer one after another until libcurl rejects one, which is then named.
class Options {
public:
    explicit Options(CURL* h) : h_(h) {}

    template <class T>
    Options& set(CURLoption option, T value) {
        if (failed_ != CURLE_OK) return *this;
        failed_ = curl_easy_setopt(h_, option, value);
        if (failed_ != CURLE_OK) option_ = option;
        return *this;
    }

    // Empty when every option was set; else "libcurl rejected CURLOPT_X: <libcurl's reason>".
    std::string failure() const {
        if (failed_ == CURLE_OK) return {};
        const curl_easyoption* known = curl_easy_option_by_id(option_);
        const std::string name =
            known != nullptr ? std::string("CURLOPT_") + known->name : "option " + std::to_string(option_);
        return "libcurl rejected " + name + ": " + lowercase_first(curl_easy_strerror(failed_));
    }

private:
    CURL* h_;
    CURLcode failed_ = CURLE_OK;
    CURLoption option_{};
};

// The client's loop keeps the stack a thread gets by default for its own work, with room on top
// for exchanges' completions, which run on it, to read a JSON value of the deepest nesting read.
std::size_t client_stack_size() {
    std::size_t own = 8 << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        if (pthread_attr_getstacksize(&attr, &own) != 0) own = 8 << 20;
        pthread_attr_destroy(&attr);
    }
    return own + json::stack_to_read(json::max_read_depth);
}

}  // namespace

Client::Client(ClientSettings settings)
    : CurlDriver(max_idle_connections, client_stack_size()), settings_(std::move(settings)) {}

Client::~Client() {
    stop();
    for (auto& [easy, exchange] : exchanges_) curl_multi_remove_handle(multi(), easy);
    exchanges_.clear();
}

void Client::post(std::shared_ptr<Exchange> exchange) {
    net::post(io(), [this, exchange = std::move(exchange)]() mutable { start(std::move(exchange)); });
}

void Client::log_client_failure(std::string_view what) {
    platform::log_failure(client_failure_prefix, what);
}

void Client::fail(Exchange& ex, const std::string& cause) {
    auto done = std::move(ex.done);
    if (done) done(ClientResponse{}, Error("Post \"" + url_for_error(ex.url) + "\": " + cause));
}

void Client::start(std::shared_ptr<Exchange> x) {
    Exchange& ex = *x;
    if (!ready()) return fail(ex, "libcurl could not be initialised");
    ex.easy.reset(curl_easy_init());
    if (!ex.easy) return fail(ex, "libcurl could not be initialised");
    CURL* h = ex.easy.get();
    const ClientSettings& t = settings_;
    ex.decode = !ex.headers.get("Accept-Encoding");
    Options o(h);
    o.set(CURLOPT_PRIVATE, &ex)
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_MAXAGE_CONN, idle_connection_s)
        .set(CURLOPT_CONNECTTIMEOUT, connect_timeout_s)
        .set(CURLOPT_TCP_KEEPALIVE, 1L)
        .set(CURLOPT_TCP_KEEPIDLE, keepalive_s)
        .set(CURLOPT_TCP_KEEPINTVL, keepalive_s)
        .set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS))
        .set(CURLOPT_FOLLOWLOCATION, 0L)
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_SSL_VERIFYPEER, 1L)
        .set(CURLOPT_SSL_VERIFYHOST, 2L)
        .set(CURLOPT_CA_CACHE_TIMEOUT, ca_cache_s);
    if (!t.ca_file.empty()) o.set(CURLOPT_CAINFO, t.ca_file.c_str());
    o.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))
        .set(CURLOPT_NOPROXY, t.no_proxy.c_str())
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        .set(CURLOPT_USERAGENT, t.user_agent.c_str());
    if (ex.decode) o.set(CURLOPT_ACCEPT_ENCODING, "gzip");
    o.set(CURLOPT_HEADERFUNCTION, &on_header)
        .set(CURLOPT_HEADERDATA, &ex.hop)
        .set(CURLOPT_WRITEFUNCTION, &on_body)
        .set(CURLOPT_WRITEDATA, &ex.hop)
        .set(CURLOPT_SSL_CTX_FUNCTION, &Client::on_ssl_ctx)
        .set(CURLOPT_SSL_CTX_DATA, this)
        .set(CURLOPT_ERRORBUFFER, ex.error_text);
    if (const std::string failure = o.failure(); !failure.empty()) return fail(ex, failure);
    const auto first = url_parts(ex.url);
    ex.first = first ? *first : UrlParts{};
    exchanges_.emplace(h, std::move(x));
    size_pool();
    exchanges_at_once.rose_to(exchanges_.size());
    start_hop(ex);
}

// Sets up the hop for ex.url and hands it to the multi handle.
void Client::start_hop(Exchange& ex) {
    const ClientSettings& t = settings_;
    CURL* h = ex.easy.get();
    const auto parts = url_parts(ex.url);
    if (!parts) return end(ex, "malformed URL");
    ex.header_list = header_list(ex.headers, ex.with_body, parts->host == ex.first.host);
    if (!ex.header_list) return end(ex, "out of memory");
    const std::string& proxy = parts->scheme == "https" ? t.https_proxy : t.http_proxy;
    Options o(h);
    o.set(CURLOPT_URL, ex.url.c_str())
        .set(CURLOPT_HTTPHEADER, ex.header_list.get())
        .set(CURLOPT_PROXY, proxy.c_str());
    if (ex.with_body) {
        o.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(ex.body.size()))
            .set(CURLOPT_POSTFIELDS, ex.body.empty() ? "" : ex.body.data());
    } else {
        o.set(CURLOPT_HTTPGET, 1L);
    }
    if (const std::string failure = o.failure(); !failure.empty()) return end(ex, failure);
    ex.hop = Hop();
    ex.error_text[0] = '\0';
    if (curl_multi_add_handle(multi(), h) != CURLM_OK) return end(ex, "libcurl rejected the transfer");
}

// A hop is over: follow its redirect or tell the caller.
void Client::hop_done(Exchange& ex, CURLcode rc) {
    CURL* h = ex.easy.get();
    curl_multi_remove_handle(multi(), h);
    ex.handshake_timer.cancel();
    if (rc != CURLE_OK) {
        if (ex.hop.over_budget) return end(ex, "reply past the memory budget", exchange_unavailable);
        if (ex.hop.body_too_large)
            return end(ex, "reply body larger than " + std::to_string(max_reply_body >> 20) + " MiB");
        if (ex.hop.handshake_timed_out) return end(ex, "TLS handshake timeout");
        // libcurl 7.88 refuses a header or status line past its limit (CURL_MAX_HTTP_HEADER,
        // 100 KiB) as out of memory, with no text of its own. A real lack of memory while a
        // head is read would read so too, but is far less likely than a server's long line.
        if (rc == CURLE_OUT_OF_MEMORY && !ex.hop.head_done) return end(ex, "header line too long");
        return end(ex, ex.error_text[0] != '\0' ? ex.error_text : curl_easy_strerror(rc));
    }

    long code = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return end(ex, "libcurl gave no status code");
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK)
        return end(ex, "libcurl gave no redirect URL");
    if (is_redirect(code) && location != nullptr) {
        const std::string next = location;
        if (ex.request == max_requests) return end(ex, "stopped after 10 redirects");
        const auto next_parts = url_parts(next);
        if (!next_parts) return end(ex, "redirect to an invalid URL \"" + url_for_error(next) + "\"");
        if (next_parts->scheme != "https")
            return end(ex, "redirect to \"" + url_for_error(next) + "\" refused: not an https URL");
        // 307 and 308 repeat the request as it was, form and all: only within the origin it
        // was meant for. The others fetch the new place.
        const bool repeat = code == 307 || code == 308;
        if (repeat && !next_parts->same_origin(ex.first))
            return end(ex, std::to_string(code) + " redirect to \"" + url_for_error(next) +
                               "\" refused: another origin");
        if (!repeat) ex.with_body = false;
        ex.url = next;
        ++ex.request;
        return start_hop(ex);
    }

    ClientResponse reply;
    reply.status_code = static_cast<int>(code);
    std::string reason = ex.hop.status_line_reason;
    if (reason.empty()) reason = std::string(status_text(reply.status_code));
    reply.status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
    for (auto& f : ex.hop.fields) reply.headers.add(std::move(f.name), std::move(f.value));
    const auto encoding = reply.headers.get("Content-Encoding");
    if (ex.decode && encoding && !iequals(*encoding, "identity")) {
        reply.headers.remove("Content-Encoding");
        reply.headers.remove("Content-Length");
    }
    reply.body = std::move(ex.hop.body);
    reply.held = std::move(ex.hop.held);
    end(ex, std::move(reply));
}

void Client::end(Exchange& ex, const std::string& cause, int code) {
    end(ex, ClientResponse{}, Error("Post \"" + url_for_error(ex.url) + "\": " + cause, code));
}

// Drops the exchange, then tells its caller.
void Client::end(Exchange& ex, ClientResponse reply, Error err) {
    auto done = std::move(ex.done);
    const auto found = exchanges_.find(ex.easy.get());
    std::shared_ptr<Exchange> kept;  // until done has run: `err` may name its URL
    if (found != exchanges_.end()) {
        kept = std::move(found->second);
        exchanges_.erase(found);
        size_pool();
    }
    if (done) {
        try {
            done(std::move(reply), std::move(err));
        } catch (const std::exception& e) {
            log_client_failure(e.what());
        }
    }
    kept.reset();
    exchanges_at_once.fell_to(exchanges_.size());
}

void Client::abandon(Exchange& ex) {
    const auto found = exchanges_.find(ex.easy.get());
    if (found == exchanges_.end()) return;
    const auto kept = std::move(found->second);
    exchanges_.erase(found);
    curl_multi_remove_handle(multi(), ex.easy.get());
    ex.handshake_timer.cancel();
    auto done = std::move(ex.done);
    size_pool();
    exchanges_at_once.fell_to(exchanges_.size());
}

// libcurl's limit on its pool counts the connections in use too: with more exchanges under way
// than the limit, a connection going back would be closed at once. The limit is on idle ones.
void Client::size_pool() {
    // Ignored when refused: the pool keeps its last limit, which only closes connections sooner.
    (void)curl_multi_setopt(multi(), CURLMOPT_MAXCONNECTS, long(exchanges_.size()) + max_idle_connections);
}

// libcurl has one time-out for connecting and the handshake together; the handshake gets its
// own shorter one here, from the moment a new TLS connection is set up.
CURLcode Client::on_ssl_ctx(CURL* h, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    auto& c = *static_cast<Client*>(user);
    // libcurl keeps the certificates of its file parsed for every handshake of the multi handle,
    // but only when it is given no directory: the directory is looked up here instead, in the
    // same store (certificates in it are read when a chain needs them).
    if (!c.settings_.ca_dir.empty()) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
        if (lookup == nullptr ||
            X509_LOOKUP_add_dir(lookup, c.settings_.ca_dir.c_str(), X509_FILETYPE_PEM) != 1)
            return CURLE_SSL_CACERT_BADFILE;
    }
    const auto found = c.exchanges_.find(h);
    if (found == c.exchanges_.end()) return CURLE_OK;
    Exchange& ex = *found->second;
    ex.handshake_timer.expires_after(tls_handshake_timeout);
    ex.handshake_timer.async_wait([&c, h, weak = std::weak_ptr(found->second)](const error_code& ec) {
        const auto x = weak.lock();
        if (ec || !x) return;
        curl_off_t connected = 0;
        if (curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &connected) == CURLE_OK && connected > 0) return;
        x->hop.handshake_timed_out = true;
        c.hop_done(*x, CURLE_OPERATION_TIMEDOUT);
    });
    return CURLE_OK;
}

void Client::transfer_done(CURL* easy, CURLcode rc) {
    const auto found = exchanges_.find(easy);
    if (found == exchanges_.end()) {
        curl_multi_remove_handle(multi(), easy);
        return;
    }
    const auto keep = found->second;
    hop_done(*keep, rc);
}

}  // namespace platform

#include "platform/client/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/event_loop.hpp"
#include "platform/formats/json_read.hpp"

namespace platform {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

// What a failure thrown out of the client's loop is logged with; the loop goes on.
constexpr std::string_view failure_prefix = "http client: ";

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

// The first non-empty one of an upper-case variable and its lower-case form.
std::string env_any(const char* upper, const char* lower) {
    for (const char* name : {upper, lower})
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
    return {};
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// NO_PROXY in libcurl's form. Loopback never goes through a proxy; "*" anywhere means no proxy
// at all, which libcurl understands only as the whole list.
std::string no_proxy_list(const std::string& configured) {
    std::string list;
    std::size_t start = 0;
    while (start <= configured.size()) {
        auto end = configured.find(',', start);
        if (end == std::string::npos) end = configured.size();
        std::string item = configured.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
        if (item == "*") return "*";
        if (!item.empty()) list += item + ",";
        start = end + 1;
    }
    return list + "localhost,127.0.0.0/8,::1";
}

// What one request of an exchange collects, reset before each request.
struct Hop {
    std::string status_line_reason;
    std::vector<Headers::Field> fields;
    bool head_done = false;
    std::string body;
    HeldMemory held;  // the header fields and the body
    bool body_too_large = false;
    bool over_budget = false;
    bool handshake_timed_out = false;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl hands over the head of every reply it reads, interim (1xx) and proxy ones included;
// each status line starts a new head, and what follows the blank line is trailers.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        hop.fields.clear();
        hop.head_done = false;
        // "HTTP/1.1 200 OK", or "HTTP/2 200 " with no reason phrase
        auto rest = line.substr(std::min(line.find(' '), line.size()));
        rest = trim(rest);
        const auto space = rest.find(' ');
        hop.status_line_reason =
            space == std::string_view::npos ? std::string() : std::string(trim(rest.substr(space + 1)));
        return n;
    }
    const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    line = trim(line);
    if (line.empty()) {
        hop.head_done = true;
        return n;
    }
    if (hop.head_done) return n;
    // A field is held until the exchange ends; libcurl bounds each line but not their number.
    if (!hop.held.add(line.size() + sizeof(Headers::Field))) {
        hop.over_budget = true;
        return 0;  // makes libcurl stop with a write error
    }
    if (continuation) {
        if (!hop.fields.empty()) (hop.fields.back().value += ' ') += line;
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    hop.fields.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const std::size_t n = size * count;
    if (hop.body.size() + n > max_reply_body) {
        hop.body_too_large = true;
        return 0;  // makes libcurl stop with a write error
    }
    const std::size_t capacity = hop.body.capacity();
    hop.body.append(data, n);
    if (hop.body.capacity() > capacity && !hop.held.add(hop.body.capacity() - capacity)) {
        hop.over_budget = true;
        return 0;
    }
    return n;
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;  // the scheme's default when the URL has none

    bool same_origin(const UrlParts& o) const {
        return iequals(scheme, o.scheme) && iequals(host, o.host) && port == o.port;
    }
};

std::optional<UrlParts> url_parts(const std::string& url) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        CurlString owned(part);
        parts.scheme = owned.get();
    }
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        CurlString owned(part);
        parts.host = owned.get();
    }
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        CurlString owned(part);
        parts.port = owned.get();
    }
    return parts;
}

// A URL that libcurl cannot parse, with the password of its user part masked as far as it has one.
std::string masked_unparsed_url(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    const auto start = scheme_end + 3;
    const auto authority_end = std::min(url.find_first_of("/?#", start), url.size());
    const auto at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string::npos || at < start) return url;
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// The URL as errors show it: a password in it is masked.
std::string url_for_error(const std::string& url) {
    Url u(curl_url());
    if (!u) return url;
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return masked_unparsed_url(url);
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PASSWORD, &part, 0) != CURLUE_OK) return url;
    CurlString password(part);
    if (curl_url_set(u.get(), CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK) return url;
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &part, 0) != CURLUE_OK) return url;
    CurlString masked(part);
    return masked.get();
}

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

// Settings read from the environment at the first exchange.
struct Settings {
    Settings() {
        http_proxy = env_any("HTTP_PROXY", "http_proxy");
        https_proxy = env_any("HTTPS_PROXY", "https_proxy");
        no_proxy = no_proxy_list(env_any("NO_PROXY", "no_proxy"));
        ca_file = env("SSL_CERT_FILE");
        ca_dir = env("SSL_CERT_DIR");
        if (ca_dir.empty()) {
            const char* built_in = curl_version_info(CURLVERSION_NOW)->capath;
            ca_dir = built_in != nullptr ? built_in : "";
        }
        user_agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    }
    std::string http_proxy, https_proxy, no_proxy;
    std::string ca_file;  // empty: libcurl's own bundle
    std::string ca_dir;   // SSL_CERT_DIR, else libcurl's own directory
    std::string user_agent;
};

}  // namespace

// One exchange: the request as asked for, the hop under way, and whom to tell at the end.
struct ClientExchange {
    explicit ClientExchange(net::io_context& io) : handshake_timer(io) {}

    std::string url;  // of the hop under way
    Headers headers;
    std::string body;
    HeldMemory body_held;
    PostDone done;

    UrlParts first;  // of the URL asked for
    bool with_body = true;
    bool decode = true;
    int request = 1;

    Easy easy;
    Slist header_list;
    Hop hop;
    char error_text[CURL_ERROR_SIZE] = {};
    net::steady_timer handshake_timer;
};

namespace {

using Exchange = ClientExchange;

// A socket of libcurl's that the loop watches for it; libcurl opens and closes it.
struct Watch {
    Watch(net::io_context& io, curl_socket_t s) : fd(s), descriptor(io) {}

    curl_socket_t fd;
    net::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool waiting_in = false, waiting_out = false;
    bool check_posted = false;
    bool gone = false;
};

// A thread with a stack of the size asked for, which std::thread cannot be given. Throws
// std::system_error when no thread can be had, as std::thread does.
class SizedThread {
public:
    SizedThread(std::size_t stack_size, std::function<void()> run) : run_(std::move(run)) {
        pthread_attr_t attr;
        int rc = pthread_attr_init(&attr);
        if (rc == 0) {
            rc = pthread_attr_setstacksize(&attr, stack_size);
            if (rc == 0) rc = pthread_create(&thread_, &attr, &SizedThread::start, this);
            pthread_attr_destroy(&attr);
        }
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "http client thread");
    }
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;
    ~SizedThread() { join(); }

    void join() {
        if (joined_) return;
        joined_ = true;
        pthread_join(thread_, nullptr);
    }

private:
    static void* start(void* self) noexcept {
        static_cast<SizedThread*>(self)->run_();
        return nullptr;
    }

    std::function<void()> run_;
    pthread_t thread_{};
    bool joined_ = false;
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

// The client's thread, its loop and the one multi handle that holds every transfer, the pool of
// connections and the cached certificates.
class Client {
public:
    Client() : guard_(net::make_work_guard(io_)), timer_(io_) {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        Multi multi(curl_multi_init());
        if (!multi) return;
        CURLM* m = multi.get();
        const bool ok = curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Client::on_socket) == CURLM_OK &&
                        curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
                        curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Client::on_timer) == CURLM_OK &&
                        curl_multi_setopt(m, CURLMOPT_TIMERDATA, this) == CURLM_OK &&
                        curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, max_idle_connections) == CURLM_OK;
        if (!ok) return;
        multi_ = std::move(multi);
        thread_.emplace(client_stack_size(), [this] { run_loop(io_, failure_prefix); });
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ~Client() {
        io_.stop();
        if (thread_) thread_->join();
        for (auto& [easy, exchange] : exchanges_) curl_multi_remove_handle(multi_.get(), easy);
        exchanges_.clear();
        multi_.reset();  // closes the pooled connections, which tells on_socket about each
        for (auto& [fd, watch] : watches_) (void)watch->descriptor.release();
    }

    bool ready() const { return multi_ != nullptr; }

    void post(std::shared_ptr<Exchange> exchange) {
        net::post(io_, [this, exchange = std::move(exchange)]() mutable { start(std::move(exchange)); });
    }

    net::io_context& io() { return io_; }

private:
    static void log_failure(std::string_view what) { platform::log_failure(failure_prefix, what); }

    const Settings& settings() {
        static const Settings s;
        return s;
    }

    static void fail(Exchange& ex, const std::string& cause) {
        auto done = std::move(ex.done);
        if (done) done(ClientResponse{}, Error("Post \"" + url_for_error(ex.url) + "\": " + cause));
    }

    // ---- One exchange -------------------------------------------------------------------------

    void start(std::shared_ptr<Exchange> x) {
        Exchange& ex = *x;
        if (!ready()) return fail(ex, "libcurl could not be initialised");
        ex.easy.reset(curl_easy_init());
        if (!ex.easy) return fail(ex, "libcurl could not be initialised");
        CURL* h = ex.easy.get();
        const Settings& t = settings();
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
    void start_hop(Exchange& ex) {
        const Settings& t = settings();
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
        if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK)
            return end(ex, "libcurl rejected the transfer");
    }

    // A hop is over: follow its redirect or tell the caller.
    void hop_done(Exchange& ex, CURLcode rc) {
        CURL* h = ex.easy.get();
        curl_multi_remove_handle(multi_.get(), h);
        ex.handshake_timer.cancel();
        if (rc != CURLE_OK) {
            if (ex.hop.over_budget) return end(ex, "reply past the memory budget");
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

    void end(Exchange& ex, const std::string& cause) {
        end(ex, ClientResponse{}, Error("Post \"" + url_for_error(ex.url) + "\": " + cause));
    }

    // Drops the exchange, then tells its caller.
    void end(Exchange& ex, ClientResponse reply, Error err = {}) {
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
                log_failure(e.what());
            }
        }
        kept.reset();
        exchanges_at_once.fell_to(exchanges_.size());
    }

public:
    // Ends an exchange whose caller has gone: its transfer is dropped and nobody is told.
    void abandon(Exchange& ex) {
        const auto found = exchanges_.find(ex.easy.get());
        if (found == exchanges_.end()) return;
        const auto kept = std::move(found->second);
        exchanges_.erase(found);
        curl_multi_remove_handle(multi_.get(), ex.easy.get());
        ex.handshake_timer.cancel();
        auto done = std::move(ex.done);
        size_pool();
        exchanges_at_once.fell_to(exchanges_.size());
    }

private:
    // libcurl's limit on its pool counts the connections in use too: with more exchanges under way
    // than the limit, a connection going back would be closed at once. The limit is on idle ones.
    void size_pool() {
        // Ignored when refused: the pool keeps its last limit, which only closes connections sooner.
        (void)curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS,
                                long(exchanges_.size()) + max_idle_connections);
    }

    // libcurl has one time-out for connecting and the handshake together; the handshake gets its
    // own shorter one here, from the moment a new TLS connection is set up.
    static CURLcode on_ssl_ctx(CURL* h, void* ssl_ctx, void* user) {
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        auto& c = *static_cast<Client*>(user);
        // libcurl keeps the certificates of its file parsed for every handshake of the multi handle,
        // but only when it is given no directory: the directory is looked up here instead, in the
        // same store (certificates in it are read when a chain needs them).
        if (!c.settings().ca_dir.empty()) {
            X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
            if (lookup == nullptr ||
                X509_LOOKUP_add_dir(lookup, c.settings().ca_dir.c_str(), X509_FILETYPE_PEM) != 1)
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
            if (curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &connected) == CURLE_OK && connected > 0)
                return;
            x->hop.handshake_timed_out = true;
            c.hop_done(*x, CURLE_OPERATION_TIMEDOUT);
        });
        return CURLE_OK;
    }

    // ---- Driving libcurl ----------------------------------------------------------------------

    void act(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi_.get(), fd, events, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode rc = msg->data.result;
            const auto found = exchanges_.find(easy);
            if (found == exchanges_.end()) {
                curl_multi_remove_handle(multi_.get(), easy);
                continue;
            }
            const auto keep = found->second;
            hop_done(*keep, rc);
        }
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        auto& c = *static_cast<Client*>(self);
        if (what == CURL_POLL_REMOVE) {
            c.unwatch(fd);
            return 0;
        }
        std::shared_ptr<Watch> watch;
        if (const auto found = c.watches_.find(fd); found != c.watches_.end()) watch = found->second;
        if (!watch) {
            watch = std::make_shared<Watch>(c.io_, fd);
            error_code ec;
            watch->descriptor.assign(fd, ec);
            if (ec) return -1;
            c.watches_[fd] = watch;
        }
        watch->wanted = what;
        c.arm(watch);
        return 0;
    }

    void unwatch(curl_socket_t fd) {
        const auto found = watches_.find(fd);
        if (found == watches_.end()) return;
        const auto watch = std::move(found->second);
        watches_.erase(found);
        watch->gone = true;
        error_code ec;
        watch->descriptor.cancel(ec);
        (void)watch->descriptor.release();  // libcurl closes it
    }

    // Waits for the socket to be ready in one direction, unless a wait for it is under way; then
    // lets libcurl act and waits again for what it wants next.
    void wait(const std::shared_ptr<Watch>& watch, net::posix::stream_descriptor::wait_type type,
              bool& waiting, int event) {
        if (waiting) return;
        waiting = true;
        // `waiting` is a member of *watch, which the handler keeps alive.
        watch->descriptor.async_wait(type, [this, watch, &waiting, event](const error_code& ec) {
            waiting = false;
            if (ec || watch->gone) return;
            act(watch->fd, event);
            arm(watch);
        });
    }

    void arm(const std::shared_ptr<Watch>& watch) {
        if (watch->gone) return;
        Watch& w = *watch;
        const bool in = (w.wanted & CURL_POLL_IN) != 0, out = (w.wanted & CURL_POLL_OUT) != 0;
        if (in) wait(watch, net::posix::stream_descriptor::wait_read, watch->waiting_in, CURL_CSELECT_IN);
        if (out) wait(watch, net::posix::stream_descriptor::wait_write, watch->waiting_out, CURL_CSELECT_OUT);
        // The loop reports readiness as it changes: a socket that was ready before this wait
        // began (libcurl left bytes in it) is not reported again, so look for that now.
        if (w.check_posted || (!in && !out)) return;
        pollfd p{w.fd, static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return;
        const int events = ((p.revents & (POLLIN | POLLHUP)) != 0 ? CURL_CSELECT_IN : 0) |
                           ((p.revents & POLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                           ((p.revents & POLLERR) != 0 ? CURL_CSELECT_ERR : 0);
        w.check_posted = true;
        net::post(io_, [this, watch, events] {
            watch->check_posted = false;
            if (watch->gone) return;
            act(watch->fd, events);
            arm(watch);
        });
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        auto& c = *static_cast<Client*>(self);
        if (timeout_ms < 0) {
            c.timer_.cancel();
            return 0;
        }
        c.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        c.timer_.async_wait([&c](const error_code& ec) {
            if (!ec) c.act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    net::io_context io_{1};
    net::executor_work_guard<net::io_context::executor_type> guard_;
    net::steady_timer timer_;
    Multi multi_;
    std::unordered_map<CURL*, std::shared_ptr<Exchange>> exchanges_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::optional<SizedThread> thread_;
};

Client& client() {
    static Client c;
    return c;
}

}  // namespace

PendingPost http_post(std::string url, Headers headers, std::string body, PostDone done) {
    Client& c = client();
    auto ex = std::make_shared<Exchange>(c.io());
    std::size_t size = url.capacity() + body.capacity();
    for (const auto& f : headers.fields()) size += sizeof f + f.name.capacity() + f.value.capacity();
    if (!ex->body_held.add(size)) {
        done(ClientResponse{}, Error("Post \"" + url_for_error(url) + "\": request past the memory budget"));
        return {};
    }
    ex->url = std::move(url);
    ex->headers = std::move(headers);
    ex->body = std::move(body);
    ex->done = std::move(done);
    PendingPost pending(ex);
    c.post(std::move(ex));
    return pending;
}

void PendingPost::cancel() const {
    if (exchange_.expired()) return;
    Client& c = client();
    net::post(c.io(), [&c, exchange = exchange_] {
        if (const auto ex = exchange.lock()) c.abandon(*ex);
    });
}

}  // namespace platform

#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

constexpr int max_requests = 10;
constexpr long connect_timeout_s = 30;  // libcurl counts the TLS handshake in this too
constexpr auto tls_handshake_timeout = std::chrono::seconds(10);
constexpr long keepalive_s = 30;
constexpr long idle_connection_s = 90;
constexpr long max_idle_connections = 100;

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

// The process-wide part: the pool of connections (and the DNS cache) shared by every
// exchange, and the settings read from the environment once.
class Transport {
public:
    Transport() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        Share share(curl_share_init());
        if (!share) return;
        curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Transport::lock);
        curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Transport::unlock);
        curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
        // TLS sessions are not shared: pooled connections make resumption rare, and a shared
        // session is handed between threads by OpenSSL's own reference counts.
        for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS})
            if (curl_share_setopt(share.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK) return;
        share_ = std::move(share);

        http_proxy = env_any("HTTP_PROXY", "http_proxy");
        https_proxy = env_any("HTTPS_PROXY", "https_proxy");
        no_proxy = no_proxy_list(env_any("NO_PROXY", "no_proxy"));
        ca_file = env("SSL_CERT_FILE");
        ca_dir = env("SSL_CERT_DIR");
        user_agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    CURLSH* share() const { return share_.get(); }

    std::string http_proxy, https_proxy, no_proxy;
    std::string ca_file, ca_dir;
    std::string user_agent;

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Transport*>(self)->mutexes_.at(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Transport*>(self)->mutexes_.at(data).unlock();
    }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
    Share share_;
};

Transport& transport() {
    static Transport t;
    return t;
}

// What one request of an exchange collects, reset before each request.
struct Hop {
    std::string status_line_reason;
    std::vector<Headers::Field> fields;
    bool head_done = false;
    std::string body;
    bool body_too_large = false;

    std::optional<std::chrono::steady_clock::time_point> handshake_started;
    bool handshake_done = false;
    bool handshake_timed_out = false;
};

// The hop whose transfer runs on this thread: OpenSSL's info callback has no user pointer, and a
// TLS connection outlives the exchange that opened it (it goes back to the pool).
thread_local Hop* current_hop = nullptr;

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
    hop.body.append(data, n);
    return n;
}

void on_tls_info(const SSL*, int where, int) {
    if (current_hop != nullptr && (where & SSL_CB_HANDSHAKE_DONE) != 0) current_hop->handshake_done = true;
}

// Called for each new TLS connection, just before its handshake.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    hop.handshake_started = std::chrono::steady_clock::now();
    hop.handshake_done = false;
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ssl_ctx), &on_tls_info);
    return CURLE_OK;
}

// libcurl has one time-out for connecting and the handshake together; the handshake gets its own
// shorter one here. Called about once a second while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& hop = *static_cast<Hop*>(user);
    if (hop.handshake_started && !hop.handshake_done &&
        std::chrono::steady_clock::now() - *hop.handshake_started > tls_handshake_timeout) {
        hop.handshake_timed_out = true;
        return 1;
    }
    return 0;
}

struct UrlParts {
    std::string scheme;
    std::string host;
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
    return parts;
}

// The URL as errors show it: a password in it is masked.
std::string url_for_error(const std::string& url) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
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

template <class T>
bool set(CURL* h, CURLoption option, T value) {
    return curl_easy_setopt(h, option, value) == CURLE_OK;
}

}  // namespace

std::pair<ClientResponse, Error> http_post(std::string_view url_text, const Headers& headers,
                                           std::string_view body) {
    std::string url(url_text);
    auto fail = [](const std::string& at, const std::string& cause) {
        return std::pair(ClientResponse{}, Error("Post \"" + url_for_error(at) + "\": " + cause));
    };

    Transport& t = transport();
    if (t.share() == nullptr) return fail(url, "libcurl could not be initialised");
    Easy easy(curl_easy_init());
    if (!easy) return fail(url, "libcurl could not be initialised");
    CURL* h = easy.get();

    Hop hop;
    char error_text[CURL_ERROR_SIZE] = {};
    const bool decode = !headers.get("Accept-Encoding");
    const bool configured =
        set(h, CURLOPT_SHARE, t.share()) && set(h, CURLOPT_NOSIGNAL, 1L) &&
        set(h, CURLOPT_MAXCONNECTS, max_idle_connections) && set(h, CURLOPT_MAXAGE_CONN, idle_connection_s) &&
        set(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s) && set(h, CURLOPT_TCP_KEEPALIVE, 1L) &&
        set(h, CURLOPT_TCP_KEEPIDLE, keepalive_s) && set(h, CURLOPT_TCP_KEEPINTVL, keepalive_s) &&
        set(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS)) && set(h, CURLOPT_FOLLOWLOCATION, 0L) &&
        set(h, CURLOPT_PROTOCOLS_STR, "http,https") && set(h, CURLOPT_SSL_VERIFYPEER, 1L) &&
        set(h, CURLOPT_SSL_VERIFYHOST, 2L) &&
        (t.ca_file.empty() || set(h, CURLOPT_CAINFO, t.ca_file.c_str())) &&
        (t.ca_dir.empty() || set(h, CURLOPT_CAPATH, t.ca_dir.c_str())) &&
        set(h, CURLOPT_NOPROXY, t.no_proxy.c_str()) && set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
        set(h, CURLOPT_USERAGENT, t.user_agent.c_str()) &&
        (!decode || set(h, CURLOPT_ACCEPT_ENCODING, "gzip")) && set(h, CURLOPT_HEADERFUNCTION, &on_header) &&
        set(h, CURLOPT_HEADERDATA, &hop) && set(h, CURLOPT_WRITEFUNCTION, &on_body) &&
        set(h, CURLOPT_WRITEDATA, &hop) && set(h, CURLOPT_NOPROGRESS, 0L) &&
        set(h, CURLOPT_XFERINFOFUNCTION, &on_progress) && set(h, CURLOPT_XFERINFODATA, &hop) &&
        set(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx) && set(h, CURLOPT_SSL_CTX_DATA, &hop) &&
        set(h, CURLOPT_ERRORBUFFER, error_text);
    if (!configured) return fail(url, "libcurl rejected an option");

    bool with_body = true;
    const auto first = url_parts(url);
    const std::string first_host = first ? first->host : "";
    for (int request = 1;; ++request) {
        const auto parts = url_parts(url);
        if (!parts) return fail(url, "malformed URL");
        Slist list = header_list(headers, with_body, parts->host == first_host);
        if (!list) return fail(url, "out of memory");
        const std::string& proxy = parts->scheme == "https" ? t.https_proxy : t.http_proxy;
        bool ok = set(h, CURLOPT_URL, url.c_str()) && set(h, CURLOPT_HTTPHEADER, list.get()) &&
                  set(h, CURLOPT_PROXY, proxy.c_str());
        if (with_body) {
            ok = ok && set(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size())) &&
                 set(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
        } else {
            ok = ok && set(h, CURLOPT_HTTPGET, 1L);
        }
        if (!ok) return fail(url, "libcurl rejected an option");

        hop = Hop();
        error_text[0] = '\0';
        current_hop = &hop;
        const CURLcode rc = curl_easy_perform(h);
        current_hop = nullptr;
        if (rc != CURLE_OK) {
            if (hop.body_too_large)
                return fail(url, "reply body larger than " + std::to_string(max_reply_body >> 20) + " MiB");
            if (hop.handshake_timed_out) return fail(url, "TLS handshake timeout");
            return fail(url, error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
        }

        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (is_redirect(code) && location != nullptr) {
            const std::string next = location;
            if (request == max_requests) return fail(url, "stopped after 10 redirects");
            const auto next_parts = url_parts(next);
            if (!next_parts || next_parts->scheme != "https")
                return fail(url, "redirect to \"" + url_for_error(next) + "\" refused: not an https URL");
            // 307 and 308 repeat the request as it was; the others fetch the new place.
            if (code != 307 && code != 308) with_body = false;
            url = next;
            continue;
        }

        ClientResponse reply;
        reply.status_code = static_cast<int>(code);
        std::string reason = hop.status_line_reason;
        if (reason.empty()) reason = std::string(status_text(reply.status_code));
        reply.status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
        for (auto& f : hop.fields) reply.headers.add(std::move(f.name), std::move(f.value));
        const auto encoding = reply.headers.get("Content-Encoding");
        if (decode && encoding && !iequals(*encoding, "identity")) {
            reply.headers.remove("Content-Encoding");
            reply.headers.remove("Content-Length");
        }
        reply.body = std::move(hop.body);
        return {std::move(reply), Error()};
    }
}

}  // namespace platform

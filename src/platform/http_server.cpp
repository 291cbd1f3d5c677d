#include "platform/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/blocking_pool.hpp"
#include "platform/form.hpp"
#include "platform/output.hpp"

namespace platform {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Replies that body sizes up to this are sent with a Content-Length; longer ones in chunks.
constexpr std::size_t max_unchunked_body = 2048;
// Bytes of body or chunk framing held while reading a body, beyond the request head.
constexpr std::size_t read_chunk = 64 * 1024;

// ---- Canned replies for requests the service never sees ---------------------------------------

std::string canned_reply(int status, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += status_text(status);
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
    out += http_date_now();
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
    return out;
}

std::string bad_request() { return canned_reply(400, "400 Bad Request"); }
std::string head_too_large() { return canned_reply(431, "431 Request Header Fields Too Large"); }
std::string unsupported_encoding() { return canned_reply(501, "Unsupported transfer encoding"); }

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// ---- The request parser -----------------------------------------------------------------------

// Collects the request line and fields into a Request and hands body bytes to a form reader as
// they arrive, so no body is ever held beyond what the form reader keeps.
class RequestParser : public http::basic_parser<true> {
public:
    explicit RequestParser(Request& request) : request_(request) {}

    std::optional<FormBodyReader> form;

private:
    using sv = boost::beast::string_view;

    void on_request_impl(http::verb, sv method, sv target, int version, error_code&) override {
        request_.method.assign(method);
        request_.target.assign(target);
        request_.version = static_cast<unsigned>(version);
    }
    void on_response_impl(int, sv, int, error_code&) override {}
    void on_field_impl(http::field, sv name, sv value, error_code&) override {
        request_.headers.add(std::string(name), std::string(value));
    }
    void on_header_impl(error_code&) override {
        form.emplace(request_.method, request_.headers.get("Content-Type"));
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(sv body, error_code&) override {
        take(std::string_view(body.data(), body.size()));
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override {
        take(std::string_view(body.data(), body.size()));
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    void take(std::string_view body) {
        request_.body_size += body.size();
        if (form) form->feed(body);
    }

    Request& request_;
};

// A Transfer-Encoding other than chunked alone cannot be framed.
bool unsupported_transfer_encoding(const Headers& headers) {
    const auto te = headers.get("Transfer-Encoding");
    if (!te) return false;
    return !iequals(*te, "chunked") || headers.count("Transfer-Encoding") > 1;
}

// The checks the parser leaves to us: the Host field.
bool valid_head(const Request& r) {
    const std::size_t hosts = r.headers.count("Host");
    if (hosts > 1) return false;
    if (hosts == 0) return r.version < 11 || r.method == "CONNECT";
    return valid_host_header(*r.headers.get("Host"));
}

}  // namespace

// ---- Shared state of a running server ---------------------------------------------------------

struct HttpServer::Core {
    explicit Core(Handler h) : handler(std::move(h)) {}

    Handler handler;
    BlockingPool blocking;
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::size_t next_loop = 0;

    net::io_context& pick_loop() {
        auto& loop = *loops[next_loop];
        next_loop = (next_loop + 1) % loops.size();
        return loop;
    }
};

namespace {

class Session;

// The writer a handler gets: the reply is kept in memory and framed once the handler is done.
class SessionResponse : public RecordedResponse {
public:
    void run_blocking(std::function<void()> work) override { blocking_work = std::move(work); }
    std::function<void()> blocking_work;
};

// One connection: read a request, hand it to the handler, write the reply, and loop while the
// connection is kept alive.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Core> core)
        : socket_(std::move(socket)), core_(std::move(core)) {}

    void start() {
        error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        if (!ec) {
            const auto address = peer.address();
            const auto shown = address.is_v6() && address.to_v6().is_v4_mapped()
                                   ? net::ip::address(net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()))
                                   : address;
            remote_ = shown.is_v6() ? "[" + shown.to_string() + "]" : shown.to_string();
            remote_ += ":" + std::to_string(peer.port());
        }
        socket_.non_blocking(true, ec);
        set_keep_alive();
        read_head();
    }

private:
    // ---- Reading ------------------------------------------------------------------------------

    std::string_view unread() const { return std::string_view(in_).substr(in_off_); }

    void consume(std::size_t n) {
        in_off_ += n;
        if (in_off_ == in_.size()) {
            in_.clear();
            in_off_ = 0;
        }
    }

    // Waits until the socket is readable, then appends what it has to in_. Idle connections hold
    // no read buffer: the wait needs none, and an emptied buffer is given back.
    template <class Next>
    void read_more(Next next) {
        if (in_.empty() && in_.capacity() > 4096) std::string().swap(in_);
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this(), next](const error_code& ec) mutable {
                               if (ec) return self->close();
                               if (!self->receive()) return;
                               next();
                           });
    }

    // Reads what the socket has; false (and the connection closed) at end of stream or error.
    bool receive() {
        if (in_off_ > 0 && in_off_ * 2 >= in_.size()) {
            in_.erase(0, in_off_);
            in_off_ = 0;
        }
        const std::size_t old = in_.size();
        in_.resize(old + read_chunk);
        error_code ec;
        const std::size_t n = socket_.read_some(net::buffer(in_.data() + old, read_chunk), ec);
        in_.resize(old + n);
        if (ec == net::error::would_block || ec == net::error::try_again) return true;
        if (ec || n == 0) {
            close();
            return false;
        }
        return true;
    }

    void read_head() {
        const std::string_view data = unread();
        const std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
        const std::size_t window = std::min(data.size(), max_request_head);
        const std::size_t end = data.substr(0, window).find("\r\n\r\n", from);
        if (end != std::string_view::npos) {
            scanned_ = 0;
            return parse_head(end + 4);
        }
        if (data.size() >= max_request_head) return reply_and_close(head_too_large());
        scanned_ = data.size();
        read_more([this] { read_head(); });
    }

    void parse_head(std::size_t head_size) {
        request_.emplace();
        parser_.emplace(*request_);
        parser_->header_limit(static_cast<std::uint32_t>(max_request_head + 1024));
        parser_->body_limit(boost::none);
        parser_->eager(false);
        error_code ec;
        std::size_t used = 0;
        try {
            used = parser_->put(net::buffer(unread().data(), head_size), ec);
        } catch (const std::exception&) {
            ec = http::error::bad_value;
        }
        if (ec || !parser_->is_header_done()) return reply_and_close(bad_request());
        consume(used);
        request_->remote_address = remote_;
        if (unsupported_transfer_encoding(request_->headers)) return reply_and_close(unsupported_encoding());
        if (!valid_head(*request_) ||
            !parse_request_target(request_->method, request_->target, request_->path, request_->raw_query))
            return reply_and_close(bad_request());
        keep_alive_ = parser_->keep_alive();
        if (parser_->is_done()) return dispatch();
        if (const auto expect = request_->headers.get("Expect");
            expect && request_->version >= 11 && iequals(*expect, "100-continue")) {
            out_ = "HTTP/1.1 100 Continue\r\n\r\n";
            return net::async_write(socket_, net::buffer(out_),
                                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                                        if (ec) return self->close();
                                        self->read_body();
                                    });
        }
        read_body();
    }

    void read_body() {
        parser_->eager(true);
        while (!parser_->is_done()) {
            const std::string_view data = unread();
            error_code ec;
            std::size_t used = 0;
            if (!data.empty()) {
                try {
                    used = parser_->put(net::buffer(data.data(), data.size()), ec);
                } catch (const std::exception&) {
                    ec = http::error::bad_chunk;
                }
            } else {
                ec = http::error::need_more;
            }
            consume(used);
            if (ec == http::error::need_more) {
                // Chunk framing that does not fit a read is not a body we can frame.
                if (unread().size() > read_chunk) return reply_and_close(bad_request());
                return read_more([this] { read_body(); });
            }
            if (ec) return reply_and_close(bad_request());
        }
        dispatch();
    }

    // ---- Serving ------------------------------------------------------------------------------

    void dispatch() {
        if (parser_->form) request_->body_form = parser_->form->finish();
        parser_.reset();
        response_.emplace();
        if (!call([&] { core_->handler(*response_, *request_); })) return close();
        if (auto work = std::move(response_->blocking_work)) {
            response_->blocking_work = nullptr;
            core_->blocking.submit([self = shared_from_this(), work = std::move(work)]() mutable {
                const bool ok = self->call(work);
                work = nullptr;
                if (!ok) return net::post(self->socket_.get_executor(), [self] { self->close(); });
                net::post(self->socket_.get_executor(), [self] { self->finish_reply(); });
            });
            return;
        }
        finish_reply();
    }

    // Runs handler code; a failure it does not handle ends this connection only.
    template <class F>
    bool call(F&& f) {
        std::string what;
        try {
            f();
            return true;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown failure";
        }
        log("http: panic serving " + remote_ + ": " + what + "\n" + "handler for " + request_->method + " " +
            request_->target + "\n");
        return false;
    }

    void finish_reply() {
        const SessionResponse& w = *response_;
        const Request& r = *request_;
        const Headers& set = w.sent_headers();
        const int status = w.status();
        const bool head = r.method == "HEAD";
        const bool body_allowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
        const std::string& body = w.body();

        bool close = !keep_alive_;
        if (const auto c = set.get("Connection"); c && has_token(*c, "close")) close = true;

        std::vector<Headers::Field> fields;
        fields.reserve(set.fields().size());
        for (const auto& f : set.fields()) fields.push_back({canonical_header_name(f.name), f.value});
        std::stable_sort(fields.begin(), fields.end(),
                         [](const auto& a, const auto& b) { return a.name < b.name; });
        const auto has = [&](std::string_view name) {
            return std::ranges::any_of(fields, [&](const auto& f) { return f.name == name; });
        };
        const bool has_length = has("Content-Length");

        bool chunked = false;
        std::optional<std::size_t> length;
        if (body_allowed && !has_length) {
            if (body.size() <= max_unchunked_body || r.version < 11) {
                if (!head || !body.empty()) length = body.size();
            } else if (!head) {
                chunked = true;
            }
        }
        if (!has_length && !length && !chunked && body_allowed && !head) close = true;

        std::string& out = out_;
        out.clear();
        out.reserve(160 + body.size());
        out += r.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
        char code[8];
        const auto [end, _] = std::to_chars(code, code + sizeof code, status);
        out.append(code, end);
        out += ' ';
        if (const auto text = status_text(status); !text.empty())
            out += text;
        else
            out.append("status code ").append(code, end);
        out += "\r\n";
        for (const auto& f : fields) out.append(f.name).append(": ").append(f.value).append("\r\n");
        if (r.version >= 11) {
            if (close && !has("Connection")) out += "Connection: close\r\n";
        } else if (!close && (length || has_length || head)) {
            out += "Connection: keep-alive\r\n";
        } else {
            close = true;
        }
        if (chunked) out += "Transfer-Encoding: chunked\r\n";
        if (!has("Date")) out.append("Date: ").append(http_date_now()).append("\r\n");
        if (length) out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
        out += "\r\n";
        if (!head && body_allowed) {
            if (chunked) {
                char size[20];
                const auto [e, ec] = std::to_chars(size, size + sizeof size, body.size(), 16);
                out.append(size, e).append("\r\n").append(body).append("\r\n0\r\n\r\n");
            } else {
                out += body;
            }
        }
        close_after_ = close;
        net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->written(ec);
        });
    }

    void written(const error_code& ec) {
        response_.reset();
        request_.reset();
        if (ec || close_after_) return close();
        if (out_.capacity() > 16384) std::string().swap(out_);
        read_head();
    }

    void reply_and_close(std::string reply) {
        parser_.reset();
        out_ = std::move(reply);
        net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](const error_code&, std::size_t) {
            self->close();
        });
    }

    void close() {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        socket_.close(ec);
    }

    void set_keep_alive() {
        const int fd = socket_.native_handle();
        const int on = 1, period = 15;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    tcp::socket socket_;
    std::shared_ptr<HttpServer::Core> core_;
    std::string remote_;
    std::string in_;
    std::size_t in_off_ = 0;
    std::size_t scanned_ = 0;
    std::optional<Request> request_;
    std::optional<RequestParser> parser_;
    std::optional<SessionResponse> response_;
    std::string out_;
    bool keep_alive_ = true;
    bool close_after_ = false;
};

// ---- Listening --------------------------------------------------------------------------------

bool temporary_accept_error(const error_code& ec) {
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

std::string lower_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return text;
}

class Listener {
public:
    Listener(net::io_context& loop, std::shared_ptr<HttpServer::Core> core)
        : loop_(loop), acceptor_(loop), retry_(loop), core_(std::move(core)) {}

    // Opens, binds and listens; the error reads like "listen tcp :8080: bind: address already in use".
    Error open(const std::string& address) {
        const auto colon = address.rfind(':');
        const std::string host = address.substr(0, colon);
        const auto port = static_cast<unsigned short>(std::stoi(address.substr(colon + 1)));
        const auto prefix = "listen tcp " + address + ": ";
        error_code ec;
        std::vector<tcp::endpoint> candidates;
        if (host.empty()) {
            candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
        } else {
            const auto ip = net::ip::make_address(host, ec);
            if (ec) return Error(prefix + lower_first(ec.message()));
            candidates = {tcp::endpoint(ip, port)};
        }
        Error last;
        for (const auto& ep : candidates) {
            acceptor_.open(ep.protocol(), ec);
            if (ec) {
                last = Error(prefix + "socket: " + lower_first(ec.message()));
                continue;
            }
            if (ep.protocol() == tcp::v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
            acceptor_.set_option(net::socket_base::reuse_address(true), ec);
            acceptor_.bind(ep, ec);
            if (ec) {
                last = Error(prefix + "bind: " + lower_first(ec.message()));
                acceptor_.close(ec);
                if (last.message().find("in use") != std::string::npos) return last;
                continue;
            }
            acceptor_.listen(net::socket_base::max_listen_connections, ec);
            if (ec) {
                last = Error(prefix + "listen: " + lower_first(ec.message()));
                acceptor_.close(ec);
                continue;
            }
            label_ = (ep.protocol() == tcp::v6() ? "[::]:" : "0.0.0.0:") + std::to_string(port);
            if (!host.empty()) label_ = address;
            return {};
        }
        return last;
    }

    void accept() {
        acceptor_.async_accept(core_->pick_loop(), [this](const error_code& ec, tcp::socket socket) {
            if (ec) return accept_failed(ec);
            delay_ = std::chrono::milliseconds(0);
            auto executor = socket.get_executor();
            net::post(executor, [s = std::make_shared<Session>(std::move(socket), core_)] { s->start(); });
            accept();
        });
    }

    Error failure;

private:
    // Temporary failures (out of file descriptors, a connection aborted before it was taken) are
    // waited out, as long-running servers do; anything else ends serving.
    void accept_failed(const error_code& ec) {
        if (!temporary_accept_error(ec)) {
            failure = Error("accept tcp " + label_ + ": accept4: " + lower_first(ec.message()));
            loop_.stop();
            return;
        }
        delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
        log("http: Accept error: accept tcp " + label_ + ": accept4: " + lower_first(ec.message()) + "; retrying in " +
            std::to_string(delay_.count()) + "ms");
        retry_.expires_after(delay_);
        retry_.async_wait([this](const error_code& wait_ec) {
            if (!wait_ec) accept();
        });
    }

    net::io_context& loop_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    std::shared_ptr<HttpServer::Core> core_;
    std::string label_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace

HttpServer::HttpServer(std::string address, Handler handler)
    : address_(std::move(address)), core_(std::make_shared<Core>(std::move(handler))) {}

HttpServer::~HttpServer() {
    for (auto& loop : core_->loops) loop->stop();
}

Error HttpServer::listen_and_serve() {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) core_->loops.push_back(std::make_unique<net::io_context>(1));

    // The listener has a loop of its own, so accepting never waits behind a busy connection.
    net::io_context accept_loop(1);
    Listener listener(accept_loop, core_);
    if (Error e = listener.open(address_)) return e;

    std::vector<std::thread> threads;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& loop : core_->loops) {
        guards.push_back(net::make_work_guard(*loop));
        threads.emplace_back([&l = *loop] { l.run(); });
    }
    listener.accept();
    accept_loop.run();

    for (auto& loop : core_->loops) loop->stop();
    for (auto& t : threads) t.join();
    return listener.failure ? listener.failure : Error("http: Server closed");
}

// ---- Request targets --------------------------------------------------------------------------

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percent_decode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool scheme_prefix(std::string_view s, std::size_t& colon) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ':') {
            colon = i;
            return true;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

bool parse_request_target(std::string_view method, std::string_view target, std::string& path,
                          std::string& raw_query) {
    path.clear();
    raw_query.clear();
    if (target.empty()) return false;
    if (target == "*") {
        path = "*";
        return true;
    }
    std::string_view rest = target;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        raw_query.assign(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    for (char c : raw_query)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    // CONNECT names a host and port: there is no path.
    if (method == "CONNECT" && !rest.starts_with('/')) return true;
    if (rest.starts_with('/')) return percent_decode(rest, path);
    std::size_t colon = 0;
    if (!scheme_prefix(rest, colon)) return false;
    rest.remove_prefix(colon + 1);
    if (!rest.starts_with("//")) return true;  // opaque: no path
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return true;
    return percent_decode(rest.substr(slash), path);
}

bool valid_host_header(std::string_view host) {
    for (unsigned char c : host) {
        const bool ok = std::isalnum(c) || std::string_view("!$%&'()*+,-.:;=[]_~@").find(char(c)) != std::string_view::npos ||
                        c >= 0x80;
        if (!ok) return false;
    }
    return true;
}

std::string http_date_now() {
    // The date changes once a second: each thread keeps the last one it made.
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[40];
        const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cached_second = now;
    }
    return cached;
}

}  // namespace platform

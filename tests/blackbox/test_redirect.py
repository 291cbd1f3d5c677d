"""GET /oauth/redirect: the code exchange against a local HTTPS token endpoint."""
import shutil
import socket
import subprocess
import threading
import time

import pytest
import requests

from common import ECHO_LIMIT, REPLY_LIMIT, MiB, assert_never_cached, exchange_settings
from conftest import BASE
from token_endpoint import (TOKEN_PATH, Certificates, ConnectProxy, Reply, SilentListener,
                            TokenEndpoint, json_reply)

CLIENT_ID = "voq-client-abcde"
CLIENT_SECRET = "Zq7Lm2Xc9Vb4Nw8K"
DEFAULT_REDIRECT = "http%3A%2F%2Flocalhost%3A8080%2Fcallback"

@pytest.fixture
def exchange(make_service, certs):
    """exchange(token_url, **env) -> a started service with the client settings."""
    def start(token_url, **env):
        settings = {**exchange_settings(token_url, certs.ca, CLIENT_SECRET, CLIENT_ID),
                    "SSL_CERT_DIR": None}
        settings.update(env)
        svc = make_service(env={k: v for k, v in settings.items() if v is not None})
        for name in (k for k, v in settings.items() if v is None):
            svc.env.pop(name, None)
        svc.remember_secret(CLIENT_SECRET)
        return svc.start()
    return start


def redirect(query, timeout=30):
    r = requests.get(f"{BASE}/oauth/redirect{query}", timeout=timeout)
    assert_never_cached(r)
    return r


def form(body):
    return dict(pair.split(b"=", 1) for pair in body.split(b"&"))


def assert_error(r, status, *words):
    assert r.status_code == status, r.content
    assert r.headers["Content-Type"] == "application/json"
    err = r.json()["error"]
    for word in words:
        assert word in err, err
    assert CLIENT_SECRET not in r.text
    return err


def test_exchange_posts_the_form_and_replies_the_token(endpoint, exchange):
    endpoint.reply = lambda rec: Reply(200, b'{"access_token":"tok-1","expires_in":3600}', [
        ("Content-Type", "application/json"), ("cache-control", "no-store"),
        ("X-Trace", "a"), ("x-trace", "b"), ("X-Folded", "one\r\n\ttwo")])
    svc = exchange(endpoint.url())
    svc.remember_secret("tok-1")

    r = redirect("?code=Abc123")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.content == b'"tok-1"\n'

    [rec] = endpoint.requests
    assert (rec.method, rec.path) == ("POST", TOKEN_PATH)
    assert rec.body == (b"client_id=voq-client-abcde&client_secret=Zq7Lm2Xc9Vb4Nw8K&code=Abc123"
                        b"&grant_type=authorization_code&redirect_uri=" + DEFAULT_REDIRECT.encode())
    assert rec.header("Content-Type") == "application/x-www-form-urlencoded"
    assert rec.header("Accept") == "application/json"
    assert rec.header("Accept-Encoding") == "gzip"
    assert rec.header("User-Agent")
    assert rec.count("Content-Length") == 1 and rec.header("Content-Length") == str(len(rec.body))
    assert rec.count("Content-Type") == 1 and rec.count("Accept") == 1
    assert rec.header("Expect") is None

    out = svc.wait_output(b"response Headers:", stream="stdout")
    assert b"response Status: 200 OK\n" in out
    assert (b"response Headers: map[Cache-Control:[no-store] Content-Length:[42] "
            b"Content-Type:[application/json] X-Folded:[one two] X-Trace:[a b]]\n") in out


def test_no_reply_is_kept_by_the_browser(endpoint, exchange):
    # Token, endpoint error, unusable reply, sending failure, refusal, no code, and no settings:
    # redirect() checks the cache fields of each (the bodies and statuses are tested elsewhere).
    endpoint.reply = lambda rec: {
        "/ok": json_reply({"access_token": "kept-nowhere"}),
        "/refused": json_reply({"error": "invalid_grant"}, status=400),
    }.get(rec.path, Reply(200, b"not json"))
    svc = exchange(endpoint.url(path="/ok"))
    svc.remember_secret("kept-nowhere")
    assert [redirect(q).status_code for q in ("?code=c", "?error=access_denied", "")] == [200, 400, 400]
    svc.stop()
    for url, status in [(endpoint.url(path="/refused"), 502), (endpoint.url(path="/junk"), 502),
                        (f"https://127.0.0.1:{free_port()}{TOKEN_PATH}", 502),
                        ("http://not-https.test/token", 500)]:
        svc = exchange(url)
        assert redirect("?code=c").status_code == status, url
        svc.stop()


def test_code_values_are_escaped_and_the_first_is_sent(endpoint, exchange):
    exchange(endpoint.url(), OAUTH_REDIRECT_URI="https://app.test/cb?x=1 2")
    cases = [
        ("?code=a%20b%26c", b"a+b%26c"),
        ("?code=a+b", b"a+b"),
        ("?code=first&code=second", b"first"),
        ("?state=s&code=z", b"z"),
        ("?code=", b""),
        ("?code", b""),
        ("?code=%C3%A9-_.~%2F", b"%C3%A9-_.~%2F"),
    ]
    for query, sent in cases:
        assert redirect(query).status_code == 200, query
        fields = form(endpoint.requests[-1].body)
        assert fields[b"code"] == sent, query
        assert fields[b"redirect_uri"] == b"https%3A%2F%2Fapp.test%2Fcb%3Fx%3D1+2"
    assert len(endpoint.requests) == len(cases)


@pytest.mark.parametrize("query", ["", "?", "?Code=x", "?state=1&codes=2"])
def test_no_code_is_400_and_nothing_is_sent(endpoint, exchange, query):
    exchange(endpoint.url())
    assert_error(redirect(query), 400, "code")
    assert endpoint.requests == []


@pytest.mark.parametrize("env, words", [
    ({"OAUTH_CLIENT_ID": None}, ["OAUTH_CLIENT_ID is not set"]),
    ({"OAUTH_CLIENT_SECRET": ""}, ["OAUTH_CLIENT_SECRET is not set"]),
    ({"OAUTH_TOKEN_URL": None}, ["OAUTH_TOKEN_URL is not set"]),
    ({"OAUTH_CLIENT_ID": None, "OAUTH_CLIENT_SECRET": None},
     ["OAUTH_CLIENT_ID, OAUTH_CLIENT_SECRET are not set"]),
    ({"OAUTH_TOKEN_URL": "http://127.0.0.1:{port}/token"}, ["OAUTH_TOKEN_URL", "https"]),
    ({"OAUTH_TOKEN_URL": "not a url"}, ["OAUTH_TOKEN_URL", "https"]),
])
def test_missing_or_wrong_settings_are_500_and_the_service_serves(endpoint, exchange, env, words):
    env = {k: v.format(port=endpoint.port) if v else v for k, v in env.items()}
    exchange(env.pop("OAUTH_TOKEN_URL", endpoint.url()), **env)
    assert_error(redirect("?code=x"), 500, *words)
    assert endpoint.requests == []
    assert requests.get(f"{BASE}/index", timeout=5).status_code == 200


@pytest.mark.parametrize("reply, body", [
    (json_reply({"access_token": "tok"}), b'"tok"\n'),
    (json_reply({"access_token": ""}), b'""\n'),
    (json_reply({"access_token": "a<b>&\u00e9"}), b'"a\\u003cb\\u003e\\u0026\xc3\xa9"\n'),
    (json_reply({"access_token": 12345}), b"12345\n"),
    (json_reply({"access_token": 1e21}), b"1e+21\n"),
    (Reply(200, b'{"access_token": 0.1}'), b"0.1\n"),
    (Reply(200, b'{"access_token": 1.3927926388013963e-143}'), b"1.3927926388013963e-143\n"),
    (Reply(200, b'{"access_token": 123456789012345678901}'), b"123456789012345680000\n"),
    (json_reply({"access_token": True}), b"true\n"),
    (json_reply({"access_token": {"b": [1, "x"], "a": None}}), b'{"a":null,"b":[1,"x"]}\n'),
    (Reply(200, b'{"access_token":"first","access_token":"last"}'), b'"last"\n'),
    (Reply(200, b'{"access_token":"tok"} and then more'), b'"tok"\n'),
    (Reply(201, b'{"access_token":"tok"}'), b'"tok"\n'),
    (Reply(200, b'{"access_token":"tok"}', gzip=True), b'"tok"\n'),
], ids=["string", "empty", "escaped", "integer", "exponent", "fraction", "exact-double",
        "big-integer", "boolean", "object", "repeated", "trailing", "201", "gzip"])
def test_token_forms(endpoint, exchange, reply, body):
    endpoint.reply = lambda rec: reply
    exchange(endpoint.url())
    r = redirect("?code=c")
    assert r.status_code == 200
    assert r.content == body


def test_gzip_reply_is_decoded_and_its_length_fields_dropped(endpoint, exchange):
    endpoint.reply = lambda rec: Reply(200, b'{"access_token":"zipped"}' + b" " * 500,
                                       [("Content-Type", "application/json")], gzip=True)
    svc = exchange(endpoint.url())
    assert redirect("?code=c").content == b'"zipped"\n'
    assert endpoint.requests[0].header("Accept-Encoding") == "gzip"
    out = svc.wait_output(b"response Headers:", stream="stdout")
    assert b"response Headers: map[Content-Type:[application/json]]\n" in out


@pytest.mark.parametrize("reply, words", [
    (json_reply({"error": "invalid_client", "error_description": "Client authentication failed"},
                status=401), ["401 Unauthorized", "invalid_client", "Client authentication failed"]),
    (json_reply({"error": "invalid_grant"}, status=400), ["400 Bad Request", "invalid_grant"]),
    (json_reply({"access_token": "tok"}, status=403), ["403 Forbidden"]),
    (Reply(500, b"<html>oops</html>"), ["500 Internal Server Error"]),
    (Reply(418, b"", reason="Short And Stout"), ["418 Short And Stout"]),
    (Reply(200, b"<html>not json</html>"), ["not JSON"]),
    (Reply(200, b""), ["not JSON"]),
    (Reply(200, b'{"access_token":'), ["not JSON"]),
    (Reply(200, b'{"access_token": 1e400}'), ["not JSON"]),
    (json_reply(["access_token"]), ["not a JSON object"]),
    (json_reply("access_token"), ["not a JSON object"]),
    (json_reply({"token": "tok"}), ["no access_token"]),
    (json_reply({"access_token": None}), ["null access_token"]),
], ids=["401-oauth", "400-oauth", "403-with-token", "500-html", "418-reason", "html", "empty",
        "truncated", "overflow", "array", "string", "absent", "null"])
def test_unusable_replies_are_502(endpoint, exchange, reply, words):
    endpoint.reply = lambda rec: reply
    svc = exchange(endpoint.url())
    assert_error(redirect("?code=c"), 502, *words)
    out = svc.wait_output(b"response Headers:", stream="stdout")
    assert f"response Status: {reply.status} ".encode() in out


def test_a_long_error_description_is_echoed_cut(endpoint, exchange):
    """A token endpoint's error texts are echoed up to 512 bytes, ending on a whole character."""
    description = "a" + "\u00e9" * 2_000_000          # 12 MB as sent; byte 512 falls in a character
    endpoint.reply = lambda rec: json_reply({"error": "x" * 600, "error_description": description},
                                            status=400)
    exchange(endpoint.url())
    r = redirect("?code=c")
    assert r.status_code == 502 and len(r.content) < 2048
    cut = f"... (cut at {ECHO_LIMIT} bytes)"
    assert r.json() == {"error": "token endpoint answered 400 Bad Request: " + "x" * ECHO_LIMIT + cut +
                        " (a" + "\u00e9" * ((ECHO_LIMIT - 1) // 2) + cut + ")"}


def hop_replies(rec):
    """/hop/N redirects to /hop/N+1 up to /hop/10, which answers; /loop redirects to itself."""
    path = rec.path
    if path.startswith("/hop/"):
        n = int(path.rsplit("/", 1)[1])
        return json_reply({"access_token": f"after-{n}"}) if n >= 10 else \
            Reply(302, headers=[("Location", f"/hop/{n + 1}")])
    if path == "/loop":
        return Reply(302, headers=[("Location", "/loop")])
    code = int(path.strip("/").split("/")[0])
    if path.endswith("/final"):
        return json_reply({"access_token": f"{rec.method} {len(rec.body)}"})
    return Reply(code, headers=[("Location", f"/{code}/final")])


@pytest.mark.parametrize("code, method, with_body", [
    (301, "GET", False), (302, "GET", False), (303, "GET", False),
    (307, "POST", True), (308, "POST", True),
])
def test_redirects_change_or_keep_the_method(endpoint, exchange, code, method, with_body):
    endpoint.reply = hop_replies
    exchange(endpoint.url(f"/{code}"))
    r = redirect("?code=c")
    assert r.status_code == 200, r.content
    first, follow = endpoint.requests
    assert (follow.method, follow.path) == (method, f"/{code}/final")
    if with_body:
        assert follow.body == first.body
        assert follow.header("Content-Type") == "application/x-www-form-urlencoded"
        assert follow.header("Content-Length") == str(len(first.body))
    else:
        assert follow.body == b""
        assert follow.header("Content-Type") is None and follow.header("Content-Length") is None
    assert follow.header("Accept") == "application/json"
    assert r.json() == f"{method} {len(follow.body)}"


def test_ten_requests_are_allowed_and_an_eleventh_is_not(endpoint, exchange):
    endpoint.reply = hop_replies
    svc = exchange(endpoint.url("/hop/1"))
    assert redirect("?code=c").json() == "after-10"
    assert len(endpoint.requests) == 10
    svc.stop()

    endpoint.requests.clear()
    svc = exchange(endpoint.url("/loop"))
    err = assert_error(redirect("?code=c"), 502)
    assert err == f'Post "{endpoint.url("/loop")}": stopped after 10 redirects'
    assert len(endpoint.requests) == 10
    svc.wait_output(b"stopped after 10 redirects")


@pytest.mark.parametrize("code, to, followed", [
    (307, "other-port", False),
    (308, "other-port", False),
    (307, "other-host", False),      # same port, host named otherwise
    (308, "same-origin", True),      # an absolute URL back to the token URL's origin
    (302, "other-port", True),       # a GET without the form may go anywhere
    (303, "other-host", True),
])
def test_a_repeated_post_stays_within_the_token_urls_origin(certs, endpoint, exchange, code, to,
                                                            followed):
    other = TokenEndpoint(certs)
    try:
        other.reply = lambda rec: json_reply({"access_token": f"other {rec.method} {len(rec.body)}"})
        target = {"other-port": other.url("/final"),
                  "other-host": endpoint.url("/final", host="localhost"),
                  "same-origin": endpoint.url("/final")}[to]
        endpoint.reply = lambda rec: Reply(code, headers=[("Location", target)]) \
            if rec.path == TOKEN_PATH else json_reply({"access_token": f"same {rec.method}"})
        svc = exchange(endpoint.url())
        r = redirect("?code=c")
        reached = other.requests + endpoint.requests[1:]
        if followed:
            assert r.status_code == 200, r.content
            assert [rec.path for rec in reached] == ["/final"]
            assert all(CLIENT_SECRET.encode() not in rec.body for rec in other.requests)
        else:
            err = assert_error(r, 502, str(code), target, "another origin")
            assert reached == []
            svc.wait_output(err.encode())
    finally:
        other.close()


def test_redirect_to_http_is_refused(endpoint, exchange):
    plain = socket.socket()
    plain.bind(("127.0.0.1", 0))
    plain.listen(4)
    plain.settimeout(0.5)
    target = f"http://127.0.0.1:{plain.getsockname()[1]}/token"
    endpoint.reply = lambda rec: Reply(307, headers=[("Location", target)])
    svc = exchange(endpoint.url())
    assert_error(redirect("?code=c"), 502, "refused", target)
    with pytest.raises(socket.timeout):
        plain.accept()
    plain.close()
    svc.wait_output(b"refused")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def rehashed_ca_dir(certs, tmp_path):
    d = tmp_path / "ca-dir"
    d.mkdir()
    shutil.copy(certs.ca, d / "test-ca.pem")
    subprocess.run(["openssl", "rehash", str(d)], check=True, capture_output=True)
    return d


def test_trust_comes_from_ssl_cert_file_or_dir(endpoint, exchange, rehashed_ca_dir, tmp_path):
    other = Certificates(tmp_path / "other")
    cases = [
        ({}, 200),
        ({"SSL_CERT_FILE": None, "SSL_CERT_DIR": str(rehashed_ca_dir)}, 200),
        ({"SSL_CERT_FILE": None}, 502),                 # the system's store lacks our CA
        ({"SSL_CERT_FILE": str(other.ca)}, 502),
    ]
    for env, status in cases:
        svc = exchange(endpoint.url(), **env)
        r = redirect("?code=c")
        assert r.status_code == status, (env, r.content)
        if status == 502:
            assert "certificate" in r.json()["error"]
            svc.wait_output(endpoint.url().encode())
        svc.stop()


def test_sending_failures_are_502_and_the_service_goes_on(certs, exchange, tmp_path):
    wrong_host = TokenEndpoint(certs, host="127.0.0.2")   # the certificate names 127.0.0.1 only
    try:
        cases = [
            (f"https://127.0.0.1:{free_port()}{TOKEN_PATH}", ["onnect"]),
            ("https://no-such-host.invalid/token", ["no-such-host.invalid"]),
            (wrong_host.url(host="127.0.0.2"), ["127.0.0.2"]),
        ]
        for url, words in cases:
            svc = exchange(url)
            err = assert_error(redirect("?code=c"), 502, f'Post "{url}": ', *words)
            svc.wait_output(err.encode())
            assert redirect("").status_code == 400       # still serving
            assert b"response Status" not in svc.stdout()
            svc.stop()
        assert wrong_host.requests == []
    finally:
        wrong_host.close()


def test_reply_body_over_16_mib_is_refused(endpoint, exchange):
    endpoint.reply = lambda rec: Reply(200, b'{"access_token":"' + b"x" * REPLY_LIMIT + b'"}')
    exchange(endpoint.url())
    assert_error(redirect("?code=c"), 502, f"{REPLY_LIMIT // MiB} MiB")


def test_connections_are_reused(endpoint, exchange):
    exchange(endpoint.url())
    for _ in range(5):
        assert redirect("?code=c").status_code == 200
    assert len(endpoint.requests) == 5
    assert len({rec.port for rec in endpoint.requests}) == 1


def test_a_silent_endpoint_holds_up_nothing_else(endpoint, exchange):
    endpoint.reply = lambda rec: None if b"code=slow" in rec.body else json_reply(
        {"access_token": "quick"})
    exchange(endpoint.url())
    slow = []
    threads = [threading.Thread(target=lambda: slow.append(redirect("?code=slow", timeout=60)))
               for _ in range(20)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 10
    while len(endpoint.requests) < 20 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(endpoint.requests) == 20

    with requests.Session() as other:        # one kept-alive connection, several requests
        for _ in range(5):
            assert other.get(f"{BASE}/oauth/redirect?code=fast", timeout=10).json() == "quick"
            assert other.get(f"{BASE}/index", timeout=10).status_code == 200
    assert slow == [] and all(t.is_alive() for t in threads)

    endpoint.closing.set()                   # the silent requests now end without a reply
    for t in threads:
        t.join(30)
    assert [r.status_code for r in slow] == [502] * 20


def test_tls_handshake_that_stalls_gives_up(exchange):
    listener = SilentListener()
    try:
        url = f"https://127.0.0.1:{listener.port}{TOKEN_PATH}"
        exchange(url)
        assert_error(redirect("?code=c", timeout=60), 502, f'Post "{url}": TLS handshake timeout')
    finally:
        listener.close()


@pytest.mark.parametrize("env, via_proxy, status", [
    ({"HTTPS_PROXY": "{proxy}"}, True, 200),
    ({"https_proxy": "{proxy}"}, True, 200),
    ({"HTTPS_PROXY": "{proxy}", "NO_PROXY": "example.org, token.test"}, False, 502),
    ({"HTTPS_PROXY": "{proxy}", "no_proxy": "*"}, False, 502),
    ({"HTTP_PROXY": "{proxy}"}, False, 502),        # for http URLs only
    ({"ALL_PROXY": "{proxy}"}, False, 502),         # not one of ours
], ids=["upper", "lower", "no-proxy", "no-proxy-star", "http-proxy", "all-proxy"])
def test_proxies_from_the_environment(endpoint, exchange, env, via_proxy, status):
    # token.test resolves nowhere: only a proxy can reach it.
    proxy = ConnectProxy(endpoint.port)
    try:
        exchange(endpoint.url(host="token.test"),
                 **{k: v.format(proxy=proxy.url()) for k, v in env.items()})
        r = redirect("?code=c")
        assert r.status_code == status, r.content
        assert proxy.targets == ([f"CONNECT token.test:{endpoint.port}"] if via_proxy else [])
    finally:
        proxy.close()


def test_loopback_never_goes_through_a_proxy(endpoint, exchange):
    exchange(endpoint.url(), HTTPS_PROXY=f"http://127.0.0.1:{free_port()}")
    assert redirect("?code=c").status_code == 200


NODE_H2_SERVER = r"""
const http2 = require('http2'), fs = require('fs');
const [key, cert] = process.argv.slice(1);
const server = http2.createSecureServer({key: fs.readFileSync(key), cert: fs.readFileSync(cert)},
  (req, res) => {
    req.resume();
    req.on('end', () => {
      res.setHeader('content-type', 'application/json');
      res.setHeader('x-seen-protocol', req.httpVersion);
      res.end(JSON.stringify({access_token: 'h' + req.httpVersion}));
    });
  });
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
"""


@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_http2_when_the_server_offers_it(certs, exchange):
    node = subprocess.Popen(["node", "-e", NODE_H2_SERVER, str(certs.key), str(certs.cert)],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(node.stdout.readline())
        svc = exchange(f"https://127.0.0.1:{port}{TOKEN_PATH}")
        r = redirect("?code=c")
        assert r.content == b'"h2.0"\n'
        out = svc.wait_output(b"response Headers:", stream="stdout")
        assert b"response Status: 200 OK\n" in out
        assert b"Content-Type:[application/json]" in out and b"X-Seen-Protocol:[2.0]" in out
    finally:
        node.kill()
        node.wait()


TOKEN_URL_PASSWORD = "Pw0rd-In-The-Url"


# (userinfo of the token URL, where the endpoint redirects or None when nothing listens, the cause
# the error ends with)
@pytest.mark.parametrize("userinfo, location, cause", [
    ("me:" + TOKEN_URL_PASSWORD, None, "Couldn't connect to server"),
    ("me:%50w0rd-In-The-Url", None, "Couldn't connect to server"),
    ("me:" + TOKEN_URL_PASSWORD, "http://you:" + TOKEN_URL_PASSWORD + "@127.0.0.1:1/token",
     'redirect to "http://you:xxxxx@127.0.0.1:1/token" refused: not an https URL'),
], ids=["connection-refused", "escaped-password", "redirect-refused"])
def test_a_password_in_a_url_is_masked_in_errors(endpoint, exchange, userinfo, location, cause):
    """The 502 error and its log line show the token URL and a redirect's URL with the password
    masked, the user kept."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        unused = s.getsockname()[1]
    port = endpoint.port if location else unused
    endpoint.reply = lambda rec: Reply(302, headers=[("Location", location)])
    svc = exchange(f"https://{userinfo}@127.0.0.1:{port}{TOKEN_PATH}")
    svc.remember_secret(TOKEN_URL_PASSWORD)
    svc.remember_secret("50w0rd")
    err = assert_error(redirect("?code=c"), 502)
    assert err.startswith(f'Post "https://me:xxxxx@127.0.0.1:{port}{TOKEN_PATH}": ') and err.endswith(cause)
    assert "50w0rd" not in err and TOKEN_URL_PASSWORD not in err
    assert b" " + err.encode() + b"\n" in svc.wait_quiet()

"""GET /oauth/redirect with the page's flow cookie (oauth_flow): the landing checked against it
before anything is sent, the PKCE verifier sent, the whole token reply, the cookie cleared; and
the codes traded so, refused afterwards with or without the cookie."""
import concurrent.futures
import datetime
import json
import re
import threading
import urllib.parse

import pytest

from common import exchange_settings, session, wait_for
from conftest import BASE, PORT
from rawhttp import Connection
from token_endpoint import Reply, json_reply

CLIENT_ID = "voq-client-abcde"
CLIENT_SECRET = "F1owC00kieS3cr3t"
# Only ever in the cookie: never on the console.
VERIFIER = "VerifierOnlyInTheCookie-" + "v" * 24
ISSUER = "https://issuer.test"
CLEARED = "oauth_flow=; Path=/oauth/redirect; Max-Age=0; SameSite=Lax"
MALFORMED = "oauth_flow cookie is malformed"
STATE = "state does not match the one this browser sent"
ISS = "iss does not match the issuer this browser expects"
BEING_TRADED = "this code is being traded by another request; a code works only once"
TRADED = re.compile(r"this code was traded at (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ); a code works only once")
REDIRECT = "http%3A%2F%2Flocalhost%3A8080%2Fcallback"
# The bound on remembered codes.
MAX_TRADED_CODES = 10_000


@pytest.fixture
def svc(make_service, certs, endpoint):
    s = make_service(env=exchange_settings(endpoint.url(), certs.ca, CLIENT_SECRET, CLIENT_ID))
    s.remember_secret(CLIENT_SECRET)
    s.remember_secret(VERIFIER)
    return s.start()


def flow_cookie(**fields):
    return "oauth_flow=" + urllib.parse.urlencode(fields)


def landing(query, *cookies, timeout=10):
    """GET /oauth/redirect?`query` with one Cookie field per cookie text: (status, JSON body,
    Set-Cookie fields)."""
    head = f"GET /oauth/redirect?{query} HTTP/1.1\r\nHost: localhost:{PORT}\r\n"
    head += "".join(f"Cookie: {c}\r\n" for c in cookies) + "Connection: close\r\n\r\n"
    with Connection(timeout=timeout) as c:
        c.send(head.encode())
        r = c.read_reply()
    assert r.header("Cache-Control") == "no-store" and r.header("Pragma") == "no-cache"
    assert r.header("Content-Type") == "application/json"
    return r.status, json.loads(r.body), [v for n, v in r.headers if n.lower() == "set-cookie"]


def fields(body):
    return [tuple(pair.split(b"=", 1)) for pair in body.split(b"&")]


def test_a_landing_that_is_not_the_browsers_is_refused_before_anything_is_sent(svc, endpoint):
    matching = flow_cookie(state="s1", code_verifier=VERIFIER, iss=ISSUER)
    cases = [
        ("code=c&state=other", [matching], STATE),
        ("code=c", [matching], STATE),
        ("code=c&state=S1", [matching], STATE),
        ("code=c&state=", [flow_cookie(state="s1")], STATE),
        ("code=c&state=s1&iss=https%3A%2F%2Fevil.example", [matching], ISS),
        ("code=c&state=s1&iss=", [matching], ISS),
        ("code=c&state=s1", ["oauth_flow=state=s1&code_verifier=HidA%zz"], MALFORMED),
        ("code=c&state=s1", [matching, matching], MALFORMED),
        ("code=c&state=s1", ["a=1; " + matching + " ; " + flow_cookie(state="s2")], MALFORMED),
        ("code=c&state=s1", ["oauth_flow=state=s1&state=s1"], MALFORMED),
        ("code=c&state=s1", ["oauth_flow=state=s1&iss=HidC&iss=HidC"], MALFORMED),
        ("code=c&state=s1", ["oauth_flow=code_verifier=HidD"], MALFORMED),
        ("code=c&state=", ["oauth_flow=state="], MALFORMED),
        ("code=c&state=s1", ["oauth_flow="], MALFORMED),
        ("code=c&state=s1", ["oauth_flow=%"], MALFORMED),
    ]
    for secret in ("HidA", "HidC", "HidD"):
        svc.remember_secret(secret)
    for query, cookies, error in cases:
        status, body, set_cookie = landing(query, *cookies)
        assert (status, body) == (400, {"error": error}), (query, cookies)
        # A forged landing must not end the browser's real flow.
        assert set_cookie == [], (query, cookies)
    assert endpoint.requests == []
    svc.wait_quiet()


@pytest.mark.parametrize("query, cookie, sent", [
    ("code=Abc123&state=s1&iss=https%3A%2F%2Fissuer.test",
     flow_cookie(state="s1", code_verifier=VERIFIER, iss=ISSUER),
     [(b"code", b"Abc123"), (b"code_verifier", VERIFIER.encode())]),
    ("code=Abc123&state=s%201", "theme=dark;  " + flow_cookie(state="s 1", code_verifier=VERIFIER) + "; x=y",
     [(b"code", b"Abc123"), (b"code_verifier", VERIFIER.encode())]),
    ("code=a%20b%26c&state=s1&iss=https%3A%2F%2Fany.example", f'oauth_flow="state=s1&nonce=n"',
     [(b"code", b"a+b%26c")]),
    ("code=Abc123&state=s1", flow_cookie(state="s1", iss=ISSUER, code_verifier=""), [(b"code", b"Abc123")]),
], ids=["pkce-and-iss", "among-other-cookies", "no-verifier-quoted", "empty-verifier"])
def test_a_matching_landing_trades_with_the_verifier_and_gets_the_whole_reply(svc, endpoint, query, cookie,
                                                                              sent):
    endpoint.reply = lambda rec: Reply(200, b'{"z":1,"access_token":"at<1>","id_token":"h.p.s",'
                                            b'"expires_in":3600,"scope":"openid email","refresh_token":"rt"}',
                                       [("Content-Type", "application/json")])
    svc.remember_secret("at<1>")
    status, body, set_cookie = landing(query, cookie)
    assert status == 200
    assert set_cookie == [CLEARED]
    assert body == {"z": 1, "access_token": "at<1>", "id_token": "h.p.s", "expires_in": 3600,
                    "scope": "openid email", "refresh_token": "rt"}
    [rec] = endpoint.requests
    assert fields(rec.body) == [(b"client_id", CLIENT_ID.encode()), (b"client_secret", CLIENT_SECRET.encode()),
                                *sent, (b"grant_type", b"authorization_code"), (b"redirect_uri", REDIRECT.encode())]
    assert rec.header("Content-Length") == str(len(rec.body)) and rec.count("Content-Length") == 1
    assert rec.header("Accept") == "application/json"
    out = svc.wait_output(b"response Headers:", stream="stdout")
    assert b"response Status: 200 OK\n" in out


def test_the_whole_reply_is_written_in_our_json_form(svc, endpoint):
    endpoint.reply = lambda rec: Reply(200, b'{"scope":"a&b","access_token":"x","n":1e21,"f":0.1,"u":"\\u2028"}')
    with Connection() as c:
        c.send(f"GET /oauth/redirect?code=c&state=s HTTP/1.1\r\nHost: x\r\nCookie: {flow_cookie(state='s')}\r\n"
               "Connection: close\r\n\r\n".encode())
        r = c.read_reply()
    assert r.status == 200
    assert r.body == b'{"access_token":"x","f":0.1,"n":1e+21,"scope":"a\\u0026b","u":"\\u2028"}\n'


@pytest.mark.parametrize("reply, remembered, words", [
    (json_reply({"error": "invalid_grant", "error_description": "PKCE verification failed"}, status=400),
     False, "token endpoint answered 400 Bad Request: invalid_grant (PKCE verification failed)"),
    (Reply(500, b"oops"), False, "token endpoint answered 500 Internal Server Error"),
    (Reply(200, b"<html>not json</html>"), True, "token endpoint reply is not JSON"),
    (json_reply({"token_type": "bearer"}), True, "token endpoint reply has no access_token"),
], ids=["refused", "500", "2xx-not-json", "2xx-no-token"])
def test_a_failed_trade_clears_the_cookie_and_keeps_todays_errors(svc, endpoint, reply, remembered, words):
    """A code the token endpoint took (any 2xx) is spent there, whatever its reply; one it refused
    may be tried again."""
    endpoint.reply = lambda rec: reply
    cookie = flow_cookie(state="s1")
    assert landing("code=once&state=s1", cookie) == (502, {"error": words}, [CLEARED])
    status, body, _ = landing("code=once&state=s1", cookie)
    if remembered:
        assert status == 400 and TRADED.fullmatch(body["error"]), body
        assert len(endpoint.requests) == 1
    else:
        assert status == 502
        assert len(endpoint.requests) == 2


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def test_a_traded_code_is_refused_with_or_without_the_cookie(svc, endpoint):
    cookie = flow_cookie(state="s1", code_verifier=VERIFIER)
    before = utc_now()
    assert landing("code=code-once&state=s1", cookie)[0] == 200
    after = utc_now()
    assert len(endpoint.requests) == 1
    refusals = [
        landing("code=code-once&state=s1", cookie),          # Reload, Back, Forward
        landing("code=code-once&state=s1"),                  # the cookie gone, as after a reply
        landing("code=code%2Donce&state=other"),             # the same code, written otherwise
        landing("code=code-once&code=other"),
    ]
    for status, body, set_cookie in refusals:
        assert status == 400 and set_cookie == []
        match = TRADED.fullmatch(body["error"])
        assert match, body
        at = datetime.datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=datetime.timezone.utc)
        assert before <= at <= after
    assert len({body["error"] for _, body, _ in refusals}) == 1
    assert len(endpoint.requests) == 1
    # Other codes (codes are told apart by case too) go on as before.
    assert landing("code=CODE-ONCE&state=s1", cookie)[0] == 200
    assert landing("code=code-twice")[0] == 200
    assert len(endpoint.requests) == 3


def test_without_the_cookie_a_code_is_sent_as_often_as_it_comes(svc, endpoint):
    http = session()
    for _ in range(3):
        r = http.get(f"{BASE}/oauth/redirect?code=mock-code", timeout=10)
        assert r.status_code == 200 and r.content == b'"default-token"\n'
        assert "Set-Cookie" not in r.headers
    assert [fields(rec.body)[2] for rec in endpoint.requests] == [(b"code", b"mock-code")] * 3
    # Not remembered either: the first trade for the cookie is sent.
    assert landing("code=mock-code&state=s", flow_cookie(state="s"))[0] == 200
    assert len(endpoint.requests) == 4


def test_a_code_being_traded_is_refused_until_the_trade_ends(svc, endpoint):
    answer = threading.Event()
    outcome = [json_reply({"error": "invalid_grant"}, status=400)]

    def reply(rec):
        if len(endpoint.requests) == 1:
            answer.wait(30)
        return outcome[0]
    endpoint.reply = reply
    cookie = flow_cookie(state="s1")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        first = pool.submit(landing, "code=held&state=s1", cookie, timeout=30)
        wait_for(lambda: len(endpoint.requests) == 1, 10, "the first trade did not reach the endpoint")
        for refused in (landing("code=held&state=s1", cookie), landing("code=held")):
            assert refused == (400, {"error": BEING_TRADED}, [])
        assert len(endpoint.requests) == 1
        answer.set()
        assert first.result()[0] == 502
    # Refused by the token endpoint, the code is free again; once taken, it is spent.
    outcome[0] = json_reply({"access_token": "second"})
    svc.remember_secret("second")
    assert landing("code=held&state=s1", cookie)[:2] == (200, {"access_token": "second"})
    assert TRADED.fullmatch(landing("code=held")[1]["error"])
    assert len(endpoint.requests) == 2


def test_a_caller_that_leaves_frees_its_code(svc, endpoint):
    endpoint.reply = lambda rec: None if len(endpoint.requests) == 1 else json_reply({"access_token": "t"})
    request = (f"GET /oauth/redirect?code=left&state=s1 HTTP/1.1\r\nHost: x\r\n"
               f"Cookie: {flow_cookie(state='s1')}\r\n\r\n").encode()
    with Connection() as c:
        c.send(request)
        wait_for(lambda: len(endpoint.requests) == 1, 10, "the trade did not reach the endpoint")
    # Refused while the service still holds the exchange, sent once the exchange went with its caller.
    wait_for(lambda: landing("code=left&state=s1", flow_cookie(state="s1"))[0] == 200, 10,
             "the code stayed claimed after its caller left")
    assert len(endpoint.requests) == 2


def test_the_oldest_traded_codes_are_forgotten_past_the_bound(svc, endpoint):
    cookie = flow_cookie(state="s")
    local = threading.local()

    def trade(code, with_cookie=True):
        if not hasattr(local, "http"):
            local.http = session()
        headers = {"Cookie": cookie} if with_cookie else {}
        return local.http.get(f"{BASE}/oauth/redirect?code={code}&state=s", headers=headers, timeout=30)

    extra = 5
    for i in range(extra):                      # the oldest, one after the other
        assert trade(f"c{i}").status_code == 200
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        statuses = list(pool.map(lambda i: trade(f"c{i}").status_code, range(extra, MAX_TRADED_CODES + extra)))
    assert statuses == [200] * MAX_TRADED_CODES
    sent = len(endpoint.requests)
    # The five oldest are forgotten (and so sent again); every later one is still remembered.
    for i in range(extra):
        assert trade(f"c{i}", with_cookie=False).status_code == 200, i
    for i in (extra, extra + 1, MAX_TRADED_CODES // 2, MAX_TRADED_CODES + extra - 1):
        r = trade(f"c{i}", with_cookie=False)
        assert r.status_code == 400 and TRADED.fullmatch(r.json()["error"]), (i, r.content)
    assert len(endpoint.requests) == sent + extra

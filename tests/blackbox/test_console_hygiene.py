"""What reaches the console from outside: no secret query value in any form, no control byte.

Hostile request targets, form fields and token endpoint replies are sent to one service; then both
consoles are searched for every secret (as sent and fully escaped) and every raw control byte.
"""
import json
import urllib.parse

import pytest
import requests

from common import exchange_settings, unverified_claims
from conftest import BASE
from rawhttp import request
from token_endpoint import Reply

# Each secret is unlike anything else on the console, so finding it anywhere is a leak.
# (query as sent, query as logged, secrets in it)
SECRET_QUERIES = [
    ("secret=Hid1a%zz", "secret=REDACTED", ["Hid1a"]),
    ("sub=a&secret=Hid2b%", "sub=a&secret=REDACTED", ["Hid2b"]),
    ("secret=%g0Hid3c&sub=a", "secret=REDACTED&sub=a", ["Hid3c"]),
    ("secret=Hid4d;Hid4e&x=1", "secret=REDACTED&x=1", ["Hid4d", "Hid4e"]),
    ("x=1;secret=Hid5f", "x=1;secret=REDACTED", ["Hid5f"]),
    ("s%65cret=Hid6g", "s%65cret=REDACTED", ["Hid6g"]),
    ("%73%65%63%72%65%74=Hid7h", "%73%65%63%72%65%74=REDACTED", ["Hid7h"]),
    ("secret=Hid8i+Hid8j", "secret=REDACTED", ["Hid8i", "Hid8j"]),
    ("secret=Hid9k&secret=Hid9l", "secret=REDACTED&secret=REDACTED", ["Hid9k", "Hid9l"]),
    ("&&secret=HidAm&&", "&&secret=REDACTED&&", ["HidAm"]),
    ("secret=" + "".join(f"%{b:02X}" for b in b"HidBn"), "secret=REDACTED", ["HidBn"]),
    ("secret=HidCo%1b%0d%0a", "secret=REDACTED", ["HidCo"]),
]
TARGETS = [("POST", "/test"), ("GET", "/index"), ("GET", "/nothing")]

# Bytes a terminal acts on: C0 controls, DEL, C1 controls (UTF-8 and raw), bidirectional controls.
HOSTILE_FORM = {
    "sub": b"\x1b]0;owned\x07\x1b[2J\x1b[H",
    "id_entreprise": b"x\r\n2026/12/20 10:00:00 [GET] /forged",
    "voqPartnerId": b"\x00\x07\x08\x7f\xc2\x85\xe2\x80\xae\xe2\x81\xa6\x9b",
}
CONTROL_BYTES = [bytes([b]) for b in range(0x20) if b != 0x0A] + [
    b"\x7f", b"\xc2\x85", b"\xe2\x80\xae", b"\xe2\x81\xa6", b"\x9b", b"\x85",
    # the line and paragraph separators and the directional marks
    b"\xe2\x80\xa8", b"\xe2\x80\xa9", b"\xe2\x80\x8e", b"\xe2\x80\x8f", b"\xd8\x9c"]


def escaped_forms(secret):
    raw = secret.encode()
    return [raw, "".join(f"%{b:02X}" for b in raw).encode(), "".join(f"%{b:02x}" for b in raw).encode()]


def assert_console_clean(svc, secrets=()):
    svc.wait_quiet()
    out, err = svc.stdout(), svc.stderr()
    for secret in secrets:
        for form in escaped_forms(secret):
            assert form not in out and form not in err, form
    for byte in CONTROL_BYTES:
        assert byte not in out, f"{byte!r} on standard output"
        assert byte not in err, f"{byte!r} on standard error"
    return out, err


def claims_of(reply):
    assert reply.status_code == 200, reply.content
    return unverified_claims(json.loads(reply.content))


def test_secret_queries_are_hidden_on_every_route(service):
    sent = []
    for query, logged, secrets in SECRET_QUERIES:
        for method, path in TARGETS:
            reply = request(f"{method} {path}?{query} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                            .encode())
            assert reply.status in (200, 400, 404), (method, path, query, reply.status)
            sent.append(f"[{method}] {path}?{logged}\n".encode())
            for secret in secrets:
                service.remember_secret(secret)
    _, err = assert_console_clean(service, [s for _, _, secrets in SECRET_QUERIES for s in secrets])
    for line in sent:
        assert line in err, line


def test_form_fields_are_escaped_on_the_console_and_sent_in_the_token(service):
    body = urllib.parse.urlencode(HOSTILE_FORM).encode()
    reply = requests.post(f"{BASE}/test", data=body, timeout=10,
                          headers={"Content-Type": "application/x-www-form-urlencoded"})
    claims = claims_of(reply)
    assert claims["sub"] == HOSTILE_FORM["sub"].decode()
    assert claims["idEntreprise"] == HOSTILE_FORM["id_entreprise"].decode()
    # The raw C1 byte is not UTF-8: the JSON form writes it as U+FFFD.
    assert claims["voqPartnerId"] == HOSTILE_FORM["voqPartnerId"][:-1].decode() + "\ufffd"
    service.wait_output(b"token ", stream="stdout")
    out, err = assert_console_clean(service)
    assert b"sub \\x1b]0;owned\\x07\\x1b[2J\\x1b[H" in out
    assert b"idEntreprise x\\x0d\\x0a2026/12/20 10:00:00 [GET] /forged" in out
    assert b"voqPartnerID \\x00\\x07\\x08\\x7f\\u0085\\u202e\\u2066\\x9b" in out
    assert b"claims &{\\x1b]0;owned\\x07\\x1b[2J\\x1b[H x\\x0d\\x0a2026/12/20" in out
    assert b"\n2026/12/20 10:00:00 [GET] /forged" not in out + err
    assert b"[POST] /test\n" in err


@pytest.mark.parametrize("raw, logged", [
    (b"/index?x=\xc2\x85y", b"/index?x=\\u0085y"),
    (b"/nothing/\xe2\x80\xae\xe2\x81\xa9", b"/nothing/\\u202e\\u2069"),
    (b"/index?\x9b31m=\x85", b"/index?\\x9b31m=\\x85"),
    (b"/index?\xe2\x80\xaesecret=HidDp", b"/index?\\u202esecret=HidDp"),
    (b"/nothing/\xe2\x80\x8e\xe2\x80\x8f\xd8\x9cx\xe2\x80\xa8\xe2\x80\xa9",
     b"/nothing/\\u200e\\u200f\\u061cx\\u2028\\u2029"),
], ids=["c1-utf8", "bidi", "c1-raw", "bidi-before-name", "marks-and-separators"])
def test_target_bytes_are_escaped_in_the_request_log(service, raw, logged):
    reply = request(b"GET " + raw + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    assert reply.status in (200, 404)
    _, err = assert_console_clean(service)
    assert b"[GET] " + logged + b"\n" in err


CLIENT_SECRET = "Kq3Wn8Zr5Tx1Lp6V"


@pytest.fixture
def exchange(make_service, certs, endpoint):
    svc = make_service(env=exchange_settings(endpoint.url(), certs.ca, CLIENT_SECRET))
    svc.remember_secret(CLIENT_SECRET)
    return svc.start()


# Bytes as the endpoint sends them (each character one byte); HTTP keeps CR, LF and NUL out.
EVIL = "\x1b]0;owned\x07\x1b[2J\x08\x7f\xc2\x85\xe2\x80\xae\x9b"


SHOWN = b"\\x1b]0;owned\\x07\\x1b[2J\\x08\\x7f\\u0085\\u202e\\x9b"


@pytest.mark.parametrize("reply, shown", [
    (Reply(200, b'{"access_token":"tok"}', reason="OK " + EVIL), b"response Status: 200 OK " + SHOWN + b"\n"),
    (Reply(200, b'{"access_token":"tok"}', headers=[("X-Evil", "a" + EVIL), ("X-\x1b[2J", "b")]),
     b"X-Evil:[a" + SHOWN + b"] X-\\x1b[2J:[b]]\n"),
    (Reply(307, headers=[("Location", "http://127.0.0.1:9/x?\xc2\x85\xe2\x80\xae\x9b\x1b")]), b""),
    (Reply(302, headers=[("Location", "/next\x1b[2J\xc2\x85\xe2\x80\xae\x9b")]), b""),
], ids=["reason", "header-value", "location-refused", "location-followed"])
def test_token_endpoint_bytes_are_escaped(exchange, endpoint, reply, shown):
    endpoint.reply = lambda rec: reply if rec.path.startswith("/auth") else Reply(404)
    r = requests.get(f"{BASE}/oauth/redirect?code=c", timeout=30)
    assert r.status_code in (200, 502)
    exchange.wait_output(b"[GET] /oauth/redirect?code=c\n")
    out, _ = assert_console_clean(exchange)
    assert shown in out

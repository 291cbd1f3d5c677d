"""POST /oauth/refresh: a refresh token traded at the token endpoint for the whole token reply."""
import socket

import pytest
import requests

from common import FIELD_LIMIT, assert_never_cached, exchange_settings, reset, wait_for
from conftest import BASE, PORT
from token_endpoint import HoldingEndpoint, Reply, json_reply

CLIENT_ID = "voq-client-abcde"
CLIENT_SECRET = "R3freshS3cr3tAbc"
# Refresh tokens are credentials: none of them may reach the console.
TOKENS = ["Rt-Body/1+x", "Rt-Multipart-2", "Rt-Query-3", "Rt-Held-4"]


@pytest.fixture
def start(make_service, certs):
    def start(token_url, **env):
        svc = make_service(env={**exchange_settings(token_url, certs.ca, CLIENT_SECRET, CLIENT_ID), **env})
        svc.remember_secret(CLIENT_SECRET)
        for token in TOKENS:
            svc.remember_secret(token)
        return svc.start()
    return start


def refresh(**kwargs):
    r = requests.post(f"{BASE}/oauth/refresh", timeout=10, **kwargs)
    assert_never_cached(r)
    assert "Set-Cookie" not in r.headers
    return r


def test_the_token_is_sent_with_the_client_and_the_whole_reply_comes_back(start, endpoint):
    body = b'{"refresh_token":"next","access_token":"a&b","expires_in":60,"id_token":"h.p.s"}'
    endpoint.reply = lambda rec: Reply(200, body, [("Content-Type", "application/json")])
    svc = start(endpoint.url())
    sent = [
        ({"data": {"refresh_token": TOKENS[0]}}, b"Rt-Body%2F1%2Bx"),
        ({"files": {"refresh_token": (None, TOKENS[1])}}, TOKENS[1].encode()),
        ({"params": {"refresh_token": TOKENS[2]}}, TOKENS[2].encode()),
        ({"data": {"refresh_token": TOKENS[0]}, "params": {"refresh_token": "ignored"}}, b"Rt-Body%2F1%2Bx"),
    ]
    for kwargs, token in sent:
        r = refresh(**kwargs)
        assert r.status_code == 200, r.content
        assert r.headers["Content-Type"] == "application/json"
        assert r.content == (b'{"access_token":"a\\u0026b","expires_in":60,"id_token":"h.p.s",'
                             b'"refresh_token":"next"}\n')
        rec = endpoint.requests[-1]
        assert (rec.method, rec.body) == ("POST", b"client_id=voq-client-abcde&client_secret=" +
                                          CLIENT_SECRET.encode() + b"&grant_type=refresh_token&refresh_token=" + token)
        assert rec.header("Content-Type") == "application/x-www-form-urlencoded"
        assert rec.header("Accept") == "application/json"
        assert rec.count("Content-Length") == 1 and rec.header("Content-Length") == str(len(rec.body))
    assert len(endpoint.requests) == len(sent)
    err = svc.wait_quiet()
    assert b"[POST] /oauth/refresh?refresh_token=REDACTED\n" in err
    out = svc.stdout()
    assert out.count(b"response Status: 200 OK\n") == len(sent)
    assert f"response Headers: map[Content-Length:[{len(body)}] Content-Type:[application/json]]\n".encode() in out


@pytest.mark.parametrize("kwargs, status, error", [
    ({}, 400, "missing refresh_token parameter"),
    ({"data": {"refresh_token": ""}}, 400, "missing refresh_token parameter"),
    ({"data": {"refresh": "x"}}, 400, "missing refresh_token parameter"),
    ({"data": "refresh_token=Rt%zz", "headers": {"Content-Type": "application/x-www-form-urlencoded"}},
     400, 'form body: field "refresh_token" has an invalid escape'),
    ({"params": "refresh_token=a;b"}, 400, 'query string: field "refresh_token" holds a \';\''),
    ({"data": "&".join(["a=1"] * (FIELD_LIMIT + 1)),
      "headers": {"Content-Type": "application/x-www-form-urlencoded"}},
     413, f"form body: more than {FIELD_LIMIT} fields"),
], ids=["none", "empty", "other-field", "bad-escape", "semicolon", "too-many-fields"])
def test_no_readable_token_is_refused_and_nothing_is_sent(start, endpoint, kwargs, status, error):
    start(endpoint.url())
    r = refresh(**kwargs)
    assert (r.status_code, r.json()) == (status, {"error": error})
    assert endpoint.requests == []


def test_other_methods_are_405_and_nothing_is_sent(start, endpoint):
    start(endpoint.url())
    for method in ("GET", "PUT", "HEAD"):
        r = requests.request(method, f"{BASE}/oauth/refresh?refresh_token=x", timeout=10)
        assert (r.status_code, r.content) == (405, b""), method
    assert endpoint.requests == []


@pytest.mark.parametrize("reply, status, error", [
    (json_reply({"error": "invalid_grant", "error_description": "refresh token revoked"}, status=400),
     502, "token endpoint answered 400 Bad Request: invalid_grant (refresh token revoked)"),
    (Reply(200, b"not json"), 502, "token endpoint reply is not JSON"),
    (json_reply({"token_type": "bearer"}), 502, "token endpoint reply has no access_token"),
], ids=["refused", "not-json", "no-access-token"])
def test_unusable_replies_keep_the_exchanges_errors(start, endpoint, reply, status, error):
    endpoint.reply = lambda rec: reply
    start(endpoint.url())
    r = refresh(data={"refresh_token": TOKENS[0]})
    assert (r.status_code, r.json()) == (status, {"error": error})


def test_without_settings_it_is_500_and_nothing_is_sent(make_service, endpoint):
    make_service().start()
    r = refresh(data={"refresh_token": "x"})
    assert (r.status_code, r.json()) == (500, {"error": "OAUTH_CLIENT_ID, OAUTH_CLIENT_SECRET, OAUTH_TOKEN_URL "
                                                         "are not set"})


def test_a_caller_that_leaves_takes_the_exchange_with_it(start, certs):
    endpoint = HoldingEndpoint(certs, answered=b"refresh_token=answer")
    try:
        svc = start(endpoint.url())
        body = f"refresh_token={TOKENS[3]}"
        c = socket.create_connection(("127.0.0.1", PORT))
        c.sendall(f"POST /oauth/refresh HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n{body}".encode())
        wait_for(lambda: endpoint.held == 1, 10, "the exchange did not reach the endpoint")
        reset(c)
        wait_for(lambda: not endpoint.writers, 10, "the exchange outlived its caller")
        assert refresh(data={"refresh_token": "answer"}).json() == {"access_token": "answered"}
        svc.wait_quiet()
    finally:
        endpoint.close()

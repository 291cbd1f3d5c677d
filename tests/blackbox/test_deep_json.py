"""Token endpoint replies that are hard to read: deep nesting on small thread stacks, numbers at
the ends of a double's range."""
import resource

import pytest
import requests

from common import exchange_settings
from conftest import BASE
from token_endpoint import Reply

CLIENT_SECRET = "Vb7Nq2Lx9Mz4Rt1K"
DEPTH = 9900


def small_stacks():
    # Before exec, so that the service's threads are all made with 1 MiB stacks.
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))


@pytest.fixture
def exchange(make_service, certs, endpoint):
    svc = make_service(env=exchange_settings(endpoint.url(), certs.ca, CLIENT_SECRET),
                       preexec=small_stacks)
    svc.remember_secret(CLIENT_SECRET)
    return svc.start()


def nested(open_, inner, close):
    return open_ * DEPTH + inner + close * DEPTH


@pytest.mark.parametrize("token", [
    nested("[", "", "]"),
    nested('{"a":', '"x"', "}"),
    '[{"a":' * (DEPTH // 2) + "null" + "}]" * (DEPTH // 2),
], ids=["arrays", "objects", "both"])
def test_deep_token_is_written_back_on_small_stacks(exchange, endpoint, token):
    body = ('{"access_token":' + token + "}").encode()
    endpoint.reply = lambda rec: Reply(200, body, [("Content-Type", "application/json")])
    r = requests.get(f"{BASE}/oauth/redirect?code=c", timeout=60)
    assert r.status_code == 200
    assert r.content == token.encode() + b"\n"
    assert requests.get(f"{BASE}/index", timeout=10).status_code == 200
    assert exchange.proc.poll() is None


@pytest.mark.parametrize("number, status, body", [
    (b"1e-400", 200, b"0\n"),
    (b"-1e-400", 200, b"-0\n"),
    (b"4.9e-324", 200, b"5e-324\n"),
    (b"1e999", 502, b'{"error":"token endpoint reply is not JSON"}\n'),
], ids=["underflow", "negative-underflow", "smallest", "overflow"])
def test_numbers_past_a_doubles_range(exchange, endpoint, number, status, body):
    endpoint.reply = lambda rec: Reply(200, b'{"access_token":' + number + b"}")
    r = requests.get(f"{BASE}/oauth/redirect?code=c", timeout=30)
    assert (r.status_code, r.content) == (status, body)

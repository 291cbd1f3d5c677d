"""Token endpoint replies that are hard to read: deep nesting on small thread stacks and with no
thread to spare, numbers at the ends of a double's range."""
import concurrent.futures
import os
import pathlib
import resource
import shutil
import tempfile

import pytest
import requests

from common import exchange_settings
from conftest import BASE, BINARY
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


NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the service as nobody")


@pytest.fixture
def open_dir():
    """A scratch directory that nobody can write to, with parents it can traverse."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="oauth-voq-"))
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path)


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def start_as_nobody(make_service, workdir, env, nproc=None):
    """The service as nobody on 1 MiB stacks, with at most `nproc` threads when given."""
    def limits():
        small_stacks()
        if nproc is not None:
            resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
    svc = make_service(workdir=workdir, env=env, preexec=limits)
    os.chmod(svc.workdir, 0o777)
    svc.remember_secret(CLIENT_SECRET)
    svc.start(args=NOBODY + [str(BINARY)])
    # The first exchange makes the client's thread.
    assert requests.get(f"{BASE}/oauth/redirect?code=c", timeout=30).content == b'"default-token"\n'
    return svc


@AS_ROOT
def test_deep_replies_need_no_thread_of_their_own(open_dir, make_service, certs, endpoint):
    # Run as nobody with a thread limit of the threads the service has once it has made its first
    # exchange: it can start no thread more, and every deep reply is still read.
    ca = open_dir / "ca.pem"
    shutil.copy(certs.ca, ca)
    os.chmod(ca, 0o644)
    env = exchange_settings(endpoint.url(), ca, CLIENT_SECRET)
    counted = start_as_nobody(make_service, open_dir / "counted", env)
    threads = thread_count(counted.proc.pid)
    counted.stop()
    svc = start_as_nobody(make_service, open_dir / "limited", env, nproc=threads)

    token = nested("[", '"deep"', "]")
    body = ('{"access_token":' + token + "}").encode()
    endpoint.reply = lambda rec: Reply(200, body, [("Content-Type", "application/json")])

    def exchange(i):
        r = requests.get(f"{BASE}/oauth/redirect?code=c{i}", timeout=120)
        return r.status_code, r.content

    with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
        replies = list(pool.map(exchange, range(200)))
    assert [status for status, _ in replies] == [200] * 200, next(c for s, c in replies if s != 200)[:200]
    assert all(content == token.encode() + b"\n" for _, content in replies)
    assert thread_count(svc.proc.pid) == threads
    assert svc.proc.poll() is None

"""Hostile clients and faults: slow, resetting and pipelining clients, a kill
under load, heads and bodies at and past every limit, a token endpoint that misbehaves.

After each, the service must still mint a correct token on POST /test, and its peak memory
(VmHWM) must have stayed within what the limits allow it to hold. Counts and times are bounded.
"""
import asyncio
import json
import os
import resource
import socket
import sqlite3
import threading
import time
import zlib
from itertools import chain

import pytest

from common import (FIELD_LIMIT, FORM, FORM_LIMIT, FORM_TOO_LARGE, HEAD_LIMIT, INDEX_REQUEST, MULTIPART_LIMIT,
                    REPLY_LIMIT, ROLES, MiB, decode_token, exchange_settings, post_head, reset, sanitizer_of,
                    session, small_quarantine, status_field)
from conftest import BASE, PORT
from rawhttp import Connection
from token_endpoint import TOKEN_PATH, Certificates, LoopbackListener, TokenEndpoint

CLIENT_SECRET = "Hq3Vt8Rw1Xk6Lp0Z"


# ---- The service, its memory and its tokens ---------------------------------------------------

@pytest.fixture
def start(make_service):
    """start(env=..., preexec=...) -> a running service."""
    def run(env=None, **kwargs):
        return make_service(env={**small_quarantine(), **(env or {})}, **kwargs).start()
    return run


def raise_own_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Memory:
    """Peak memory of the service from the moment it is made, against a bound."""

    def __init__(self, svc):
        self.svc = svc
        self.base = self.read("VmHWM")
        self.sanitizer = sanitizer_of(svc.proc.pid)

    def read(self, field):
        return status_field(self.svc.proc.pid, field)

    def check(self, what, held=0):
        """`held`: the bytes the limits let the service keep at once for this case."""
        peak, now = self.read("VmHWM"), self.read("VmRSS")
        # Threads, buffers and allocator slack come on top; sanitizers' shadow memory and redzones
        # multiply everything (ThreadSanitizer's shadow is several times the memory it watches).
        bound = 2 * held + 48 * MiB
        if self.sanitizer:
            bound = {"asan": 2, "tsan": 4}[self.sanitizer] * bound + 64 * MiB
        print(f"memory [{what}]: VmHWM {self.base / MiB:.1f} -> {peak / MiB:.1f} MiB, "
              f"VmRSS now {now / MiB:.1f} MiB, bound +{bound / MiB:.0f} MiB")
        assert peak - self.base <= bound, f"{what}: peak grew by {(peak - self.base) / MiB:.1f} MiB"


def mint(svc, sub="after", secret=None, http=None):
    """POST /test and check the token it returns."""
    secret = secret if secret is not None else os.urandom(9).hex()
    svc.remember_secret(secret)
    r = (http or session()).post(f"{BASE}/test", timeout=30, data={
        "sub": sub, "id_entreprise": "ent-7", "voqPartnerId": "partner-3", "secret": secret})
    assert r.status_code == 200, r.content
    assert r.headers["Content-Type"] == "application/json"
    token = r.json()
    svc.remember_secret(token)
    check_token(token, secret, sub)
    return token


def check_token(token, secret, sub, entreprise="ent-7", partner="partner-3"):
    claims = decode_token(token, secret)
    assert (claims["sub"], claims["idEntreprise"], claims["voqPartnerId"]) == (sub, entreprise, partner)
    assert claims["roles"] == ROLES
    assert abs(claims["exp"] - time.time() - 5 * 3600) < 120
    return claims


def form_request(body, content_type=FORM, query=""):
    return post_head(len(body), content_type, query) + body


# ---- Slow, resetting and pipelining clients ----------------------------------------------------

def test_slow_clients_hold_up_no_one(start):
    raise_own_file_limit()
    svc = start()
    memory = Memory(svc)
    slow = [Connection(timeout=30) for _ in range(500)]
    try:
        # Six rounds of one header byte per connection per second; between them other clients are
        # answered at once.
        for i in range(6):
            tick = time.monotonic()
            for c in slow:
                c.send(INDEX_REQUEST[i:i + 1])
            mint(svc, sub=f"during-{i}")
            time.sleep(max(0.0, 1 - (time.monotonic() - tick)))
        memory.check("500 slow clients")
        for c in slow:
            c.send(INDEX_REQUEST[6:])
        for c in slow:
            reply = c.read_reply()
            assert reply.status == 200 and b"Varnok" in reply.body
    finally:
        for c in slow:
            c.close()
    mint(svc)
    # Each of them was sent the page: the replies may all have been held at once.
    page = (svc.workdir / "template" / "jwt.html").stat().st_size
    memory.check("500 slow clients answered", held=len(slow) * page)


def test_resets_mid_request_and_mid_reply(start):
    svc = start()
    memory = Memory(svc)
    body = b"sub=cut&secret=" + b"s" * 100_000
    halves = [
        INDEX_REQUEST[:10],                           # in the request line
        INDEX_REQUEST[:-2],                           # before the blank line
        form_request(body)[:len(body) // 2],          # in a body with a length
        b"POST /test HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\nabc",
    ]
    for i in range(200):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(halves[i % len(halves)])
        reset(s)
    # Mid-reply: 200 pipelined page requests (34 KB each), a few bytes read, then a reset.
    for _ in range(50):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        s.sendall(INDEX_REQUEST * 200)
        s.recv(100)
        reset(s)
    mint(svc)
    memory.check("250 resets")


def test_thousand_connections_pipelining(start):
    raise_own_file_limit()
    svc = start()
    memory = Memory(svc)
    per_connection = 3

    async def client(i):
        reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
        secret = f"pipe-secret-{i:04d}-{os.urandom(4).hex()}"
        body = f"sub=c{i}&id_entreprise=e{i}&voqPartnerId=p{i}&secret={secret}".encode()
        writer.write(form_request(body) * per_connection)
        await writer.drain()
        tokens = []
        for _ in range(per_connection):
            head = await reader.readuntil(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 200 "), head
            length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:"))
            tokens.append(json.loads(await reader.readexactly(length)))
        writer.close()
        return i, secret, tokens

    async def all_clients():
        return await asyncio.wait_for(asyncio.gather(*(client(i) for i in range(1000))), 120)

    results = asyncio.run(all_clients())
    for i, secret, tokens in results:
        svc.remember_secret(secret)
        for token in tokens:
            svc.remember_secret(token)
            check_token(token, secret, f"c{i}", f"e{i}", f"p{i}")
    mint(svc)
    memory.check("1000 pipelining connections")


# ---- A kill under load -------------------------------------------------------------------------

def test_sigkill_under_load_then_restart(make_service, tmp_path):
    workdir = tmp_path / "svc"

    def service(n):
        svc = make_service(workdir=workdir, env=small_quarantine())
        # One directory and so one auth.db for every run, but each run's console kept apart.
        svc.stdout_path, svc.stderr_path = workdir / f"stdout{n}.txt", workdir / f"stderr{n}.txt"
        return svc

    # Killed while starting: while creating auth.db and its table, or just after.
    for n, delay in enumerate((0.0, 0.002, 0.005, 0.01, 0.02, 0.05)):
        svc = service(n).start(wait=False)
        time.sleep(delay)
        svc.stop()

    # Killed while serving a steady load: keep-alive clients minting tokens one after another.
    for n in range(6, 9):
        svc = service(n).start()
        stop = threading.Event()
        minted = []

        def load(i):
            conn = Connection(timeout=30)
            try:
                while not stop.is_set():
                    secret = f"kill-{n}-{i}-{len(minted)}"
                    svc.remember_secret(secret)
                    conn.send(form_request(f"sub=load&secret={secret}".encode()))
                    token = json.loads(conn.read_reply().body)
                    svc.remember_secret(token)
                    check_token(token, secret, "load", "", "")
                    minted.append(token)
            except (OSError, EOFError, ValueError, IndexError):   # cut off by the kill
                pass
            finally:
                # A reset leaves no connection of the dead service lingering on port 8080.
                reset(conn.sock)

        threads = [threading.Thread(target=load, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        time.sleep(1)
        svc.stop()
        stop.set()
        for t in threads:
            t.join(30)
        assert minted

    svc = service(9).start()
    assert svc.wait_output(b"OAuth VOQ\n", stream="stdout") == b"OAuth VOQ\n"
    err = svc.wait_output(b"servering http port 8080\n")
    assert [line[20:] for line in err.splitlines()] == [b"Connected db", b"servering http port 8080"]
    mint(svc)
    with sqlite3.connect(f"file:{workdir / 'auth.db'}?mode=ro", uri=True) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        columns = [row[1] for row in db.execute("PRAGMA table_info(auth)")]
        assert columns == ["id", "access_token", "expire_in", "refreh_token"]


# ---- Heads and bodies at and past the limits ---------------------------------------------------

def padded_head(size):
    """A POST /test head of exactly `size` bytes; its query gives sub=head and no secret."""
    start = f"POST /test?sub=head HTTP/1.1\r\nHost: localhost:{PORT}\r\nContent-Length: 0\r\n".encode()
    left = size - len(start) - 2
    fields = []
    while left > 0:
        # Fields of up to 60,000 bytes ("X-Pad-NN: " value CRLF); the last ones share the rest so
        # that none is too short to hold its name.
        n = left if left <= 60_000 else min(60_000, left - 100)
        name = f"X-Pad-{len(fields):02d}: ".encode()
        fields.append(name + b"p" * (n - len(name) - 2) + b"\r\n")
        left -= n
    head = start + b"".join(fields) + b"\r\n"
    assert len(head) == size, (len(head), size)
    return head


def multipart(fields, boundary="hostile-7MA4YWxkTrZu0gW"):
    out = b""
    for name, value, filename in fields:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        out += f"--{boundary}\r\nContent-Disposition: {disposition}\r\n\r\n".encode() + value + b"\r\n"
    return out + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def urlencoded_of_size(size, secret):
    start = f"sub=body&secret={secret}&pad=".encode()
    return start + b"x" * (size - len(start))


def multipart_of_text_size(size, secret):
    """Text fields whose names and values take exactly `size` bytes."""
    fixed = len("sub") + len("body") + len("secret") + len(secret) + len("pad")
    return multipart([("sub", b"body", None), ("secret", secret.encode(), None),
                      ("pad", b"y" * (size - fixed), None)])


def repeat(piece, count):
    for _ in range(count):
        yield piece


def chunked(piece, count):
    for _ in range(count):
        yield b"%x\r\n" % len(piece) + piece + b"\r\n"
    yield b"0\r\n\r\n"


GIB_HEAD = (f"POST /test?sub=head HTTP/1.1\r\nHost: localhost:{PORT}\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\n").encode()
QUERY, BODY = "query", "body"   # where the token's fields must come from

# case: secret -> (the request in pieces, bytes the limits let the service hold, expected reply:
# where the token's fields come from, 431, or the error of a form refused with 413)
LIMIT_CASES = {
    "head-at-limit": lambda secret: ([padded_head(HEAD_LIMIT)], 2 * HEAD_LIMIT, QUERY),
    "head-past-limit": lambda secret: ([padded_head(HEAD_LIMIT + 1)], 2 * HEAD_LIMIT, 431),
    "form-at-limit": lambda secret: (
        [form_request(urlencoded_of_size(FORM_LIMIT, secret), query="?sub=head")], 2 * FORM_LIMIT, BODY),
    "form-past-limit": lambda secret: (
        [form_request(urlencoded_of_size(FORM_LIMIT + 1, secret), query="?sub=head")], 2 * FORM_LIMIT,
        FORM_TOO_LARGE),
    # Millions of tiny fields would cost far more than their bytes: refused whole.
    "form-million-fields": lambda secret: (
        [form_request(b"f=1&" * (FORM_LIMIT // 4), query="?sub=head")], 2 * FORM_LIMIT,
        f"form body: more than {FIELD_LIMIT} fields"),
    "multipart-at-limit": lambda secret: (
        [form_request(*multipart_of_text_size(MULTIPART_LIMIT, secret), query="?sub=head")],
        MULTIPART_LIMIT, BODY),
    "multipart-past-limit": lambda secret: (
        [form_request(*multipart_of_text_size(MULTIPART_LIMIT + 1, secret), query="?sub=head")],
        MULTIPART_LIMIT, f'multipart body: field "pad" takes the text past {MULTIPART_LIMIT} bytes'),
    # File parts stream through without being held.
    "multipart-64mib-file": lambda secret: (
        [form_request(*multipart([("sub", b"body", None), ("upload", b"f" * (64 * MiB), "big.bin"),
                                  ("secret", secret.encode(), None)]), query="?sub=head")],
        0, BODY),
    "gib-content-length": lambda secret: (
        chain([GIB_HEAD + f"Content-Length: {1024 * MiB}\r\n\r\n".encode()], repeat(b"z" * MiB, 1024)),
        FORM_LIMIT, FORM_TOO_LARGE),
    "gib-chunked": lambda secret: (
        chain([GIB_HEAD + b"Transfer-Encoding: chunked\r\n\r\n"], chunked(b"z" * MiB, 1024)),
        FORM_LIMIT, FORM_TOO_LARGE),
}


@pytest.mark.parametrize("case", LIMIT_CASES)
def test_heads_and_bodies_at_and_past_the_limits(start, case):
    svc = start()
    memory = Memory(svc)
    secret = os.urandom(9).hex()
    svc.remember_secret(secret)
    pieces, held, expect = LIMIT_CASES[case](secret)
    c = Connection(timeout=120)
    try:
        try:
            for piece in pieces:
                c.send(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass   # refused before its end: the reply is already on its way
        reply = c.read_reply()
    finally:
        reset(c.sock)   # the service may have closed first: leave nothing lingering on port 8080
    if expect == 431:
        assert reply.status == 431
    elif expect not in (QUERY, BODY):
        assert reply.status == 413, reply.body[:200]
        assert json.loads(reply.body) == {"error": expect}
    else:
        assert reply.status == 200, reply.body[:200]
        token = json.loads(reply.body)
        svc.remember_secret(token)
        if expect == BODY:
            check_token(token, secret, "body", entreprise="", partner="")
        else:
            check_token(token, "", "head", entreprise="", partner="")
    mint(svc)
    memory.check(case, held)


# An HTTP/1.0 request cannot carry a transfer coding: it is answered, and its connection, whose
# framing cannot be trusted, closed after the reply even when asked to stay open.
@pytest.mark.parametrize("framing, closed", [
    (b"Transfer-Encoding: chunked\r\n\r\n5\r\nsub=a\r\n0\r\n\r\n", True),
    (b"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n5\r\nsub=a\r\n0\r\n\r\n", True),
    (b"Content-Length: 5\r\nConnection: keep-alive\r\n\r\nsub=a", False),
])
def test_http10_with_a_transfer_coding_is_closed_after_its_reply(start, framing, closed):
    svc = start()
    with Connection(timeout=10) as c:
        c.send(b"POST /test HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n" + framing)
        reply = c.read_reply()
        assert reply.status == 200, reply.status_line
        token = json.loads(reply.body)
        svc.remember_secret(token)
        check_token(token, "", "a", entreprise="", partner="")
        assert c.closed_by_peer(timeout=1) == closed


# ---- A token endpoint that misbehaves ----------------------------------------------------------

@pytest.fixture(scope="module")
def other_certs(tmp_path_factory):
    """Another CA, and a certificate that names only a host the service never asks for."""
    return Certificates(tmp_path_factory.mktemp("other-certs"), names=("elsewhere.test",), ips=())


class RawEndpoint(LoopbackListener):
    """A TLS endpoint that reads the token request and then runs `behave(tls_socket)`."""

    def __init__(self, certs, behave):
        self.context = certs.server_context()
        self.behave = behave
        self.requests = 0
        self.start()

    def url(self):
        return f"https://127.0.0.1:{self.port}{TOKEN_PATH}"

    def on_connection(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = tls.recv(65536)
                    if not more:
                        return
                    data += more
                head, _, body = data.partition(b"\r\n\r\n")
                length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), 0)
                while len(body) < length:
                    more = tls.recv(65536)
                    if not more:
                        return
                    body += more
                self.requests += 1
                self.behave(tls)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def stream(tls, head, piece, limit=1 << 30):
    """Sends `head`, then `piece` over and over until the client goes or `limit` bytes are sent."""
    tls.sendall(head)
    sent = 0
    while sent < limit:
        tls.sendall(piece)
        sent += len(piece)


def endless_chunked(tls):
    piece = b"x" * 65536
    stream(tls, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                b"\r\n1\r\n{\r\n", b"%x\r\n" % len(piece) + piece + b"\r\n")


def endless_unframed(tls):
    stream(tls, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
           b"y" * 65536)


def huge_length(tls):
    stream(tls, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n"
                b"\r\n", b"z" * 65536)


def gzip_of_zeros(size):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(MiB)
    return b"".join(compressor.compress(zeros) for _ in range(size // MiB)) + compressor.flush()


def gzip_reply(make_body):
    def behave(tls):
        body = make_body()
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return behave


def token_reply(tls):
    body = b'{"access_token":"never-trusted"}'
    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % len(body) + body)


def long_header_line(tls):
    # Past libcurl's limit on one header line (100 KiB).
    tls.sendall(b"HTTP/1.1 200 OK\r\nX-Long: " + b"h" * (101 * 1024) + b"\r\nContent-Length: 2\r\n\r\n{}")


def redirect_to(location):
    def behave(tls):
        tls.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + location + b"\r\nContent-Length: 0\r\n\r\n")
    return behave


@pytest.mark.parametrize("case, behave, held, cause", [
    ("endless-chunked-body", endless_chunked, REPLY_LIMIT, f"larger than {REPLY_LIMIT // MiB} MiB"),
    ("header-line-too-long", long_header_line, 0, ": header line too long"),
    ("redirect-to-port-99999", redirect_to(b"https://127.0.0.1:99999/token"), 0,
     ': redirect to an invalid URL "https://127.0.0.1:99999/token"'),
    ("redirect-to-invalid-url-with-password", redirect_to(b"https://me:pa55word@127.0.0.1:99999/token"), 0,
     ': redirect to an invalid URL "https://me:xxxxx@127.0.0.1:99999/token"'),
    ("redirect-to-http", redirect_to(b"http://127.0.0.1:1/token"), 0,
     'redirect to "http://127.0.0.1:1/token" refused: not an https URL'),
    ("endless-unframed-body", endless_unframed, REPLY_LIMIT, f"larger than {REPLY_LIMIT // MiB} MiB"),
    ("gib-content-length", huge_length, REPLY_LIMIT, f"larger than {REPLY_LIMIT // MiB} MiB"),
    # About 250 KB that inflate to 256 MiB.
    ("gzip-bomb", gzip_reply(lambda: gzip_of_zeros(256 * MiB)), REPLY_LIMIT,
     f"larger than {REPLY_LIMIT // MiB} MiB"),
    ("invalid-gzip", gzip_reply(lambda: b"\x1f\x8b\x08\x00not gzip at all" * 20), 0, "unencoding"),
    # What inflates before the cut is zeros, not JSON.
    ("truncated-gzip", gzip_reply(lambda: gzip_of_zeros(4 * MiB)[:2000]), 0, "not JSON"),
    ("certificate-for-another-host", token_reply, 0, "SSL: no alternative certificate subject name"),
    ("unknown-ca", token_reply, 0, "SSL certificate problem"),
])
def test_token_endpoint_misbehaving_is_502(start, certs, other_certs, case, behave, held, cause):
    server_certs = other_certs if case == "certificate-for-another-host" else certs
    trusted = other_certs if case == "unknown-ca" else server_certs
    endpoint = RawEndpoint(server_certs, behave)
    try:
        svc = start(env=exchange_settings(endpoint.url(), trusted.ca, CLIENT_SECRET, "voq-client-hostl"))
        svc.remember_secret(CLIENT_SECRET)
        svc.remember_secret("never-trusted")
        memory = Memory(svc)
        r = session().get(f"{BASE}/oauth/redirect?code=c0de", timeout=120)
        assert r.status_code == 502, r.content[:200]
        assert r.headers["Content-Type"] == "application/json"
        assert cause in r.json()["error"]
        assert "never-trusted" not in r.text and CLIENT_SECRET not in r.text and "pa55word" not in r.text
        if case in ("certificate-for-another-host", "unknown-ca"):
            assert endpoint.requests == 0
        mint(svc)
        memory.check(case, held)
    finally:
        endpoint.close()


# ---- Load from many clients on every route at once (also run under ThreadSanitizer) ------------

def test_concurrent_load_on_every_route(start, certs):
    endpoint = TokenEndpoint(certs)
    try:
        svc = start(env=exchange_settings(endpoint.url(), certs.ca, CLIENT_SECRET, "voq-client-loads"))
        svc.remember_secret(CLIENT_SECRET)
        svc.remember_secret("default-token")
        memory = Memory(svc)
        failures = []

        def worker(n):
            http = session()
            try:
                for i in range(24):
                    route = (n + i) % 4
                    if route == 0:
                        mint(svc, sub=f"w{n}-{i}", http=http)
                    elif route == 1:
                        r = http.get(f"{BASE}/index", timeout=60)
                        assert r.status_code == 200 and "Varnok" in r.text
                    elif route == 2:
                        r = http.get(f"{BASE}/oauth/redirect?code=w{n}i{i}", timeout=60)
                        assert (r.status_code, r.content) == (200, b'"default-token"\n')
                    else:
                        r = http.get(f"{BASE}/nothing/{n}", timeout=60)
                        assert r.status_code == 404
            except Exception as e:  # noqa: BLE001 - reported below with the worker's number
                failures.append((n, repr(e)))

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        assert not failures, failures[:3]
        assert len(endpoint.requests) == 16 * 6
        mint(svc)
        memory.check("concurrent load")
    finally:
        endpoint.close()

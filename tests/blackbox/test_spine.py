"""The service frame: start-up and exit, the replies made before and by the router, request
logging, persistent connections and the request-head limit."""
import contextlib
import os
import pathlib
import shutil
import tempfile
import re
import socket
import sqlite3
import time

import pytest

from common import HEAD_LIMIT, log_messages, reset
from conftest import BINARY, port_open
from rawhttp import Connection, request

SCHEMA = ("\nCREATE TABLE IF NOT EXISTS auth\n(\n\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
          "\taccess_token TEXT,\n\texpire_in TEXT,\n\trefreh_token TEXT\n)\n")
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


# ---- Start-up and exit ---------------------------------------------------------------------------

def test_first_start_creates_the_store_and_logs_in_order(make_service, tmp_path):
    svc = make_service(workdir=tmp_path / "w").start()
    svc.wait_output(b"servering http port 8080")
    assert svc.stdout() == b"OAuth VOQ\n"
    assert log_messages(svc.stderr()) == [b"Connected db", b"servering http port 8080"]
    svc.stop()

    db = tmp_path / "w" / "auth.db"
    with sqlite3.connect(db) as conn:
        tables = dict(conn.execute("SELECT name, sql FROM sqlite_master WHERE type='table'").fetchall())
    assert set(tables) == {"auth", "sqlite_sequence"}
    assert tables["auth"] == SCHEMA.strip("\n").replace("CREATE TABLE IF NOT EXISTS", "CREATE TABLE")
    before = db.read_bytes()

    make_service(workdir=tmp_path / "w").start().stop()
    assert db.read_bytes() == before


def test_existing_table_with_other_columns_is_left_alone(make_service, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    with sqlite3.connect(work / "auth.db") as conn:
        conn.execute("CREATE TABLE auth (token BLOB, owner TEXT)")
        conn.execute("INSERT INTO auth VALUES (x'01', 'me')")
    make_service(workdir=work).start().stop()
    with sqlite3.connect(work / "auth.db") as conn:
        assert conn.execute("SELECT sql FROM sqlite_master WHERE name='auth'").fetchone()[0] == \
            "CREATE TABLE auth (token BLOB, owner TEXT)"
        assert conn.execute("SELECT owner FROM auth").fetchall() == [("me",)]


@pytest.fixture
def open_tmp():
    """A scratch directory whose parents another user can traverse (SQLite resolves full paths)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="oauth-voq-"))
    os.chmod(path, 0o755)
    yield path
    for p in [path, *path.rglob("*")]:
        if p.is_dir():
            os.chmod(p, 0o755)
    shutil.rmtree(path)


def port_taken(work, stack):
    blocker = stack.enter_context(socket.socket(socket.AF_INET6, socket.SOCK_STREAM))
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    # Reuse lets the blocker bind over sockets that earlier tests left in TIME_WAIT; a second
    # listener on the port is still refused.
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("::", 8080))
    blocker.listen()


def not_a_database(work, stack):
    (work / "auth.db").write_bytes(b"this is not a database file at all" * 100)


def unwritable_directory(work, stack):
    os.chmod(work, 0o555)


def read_only_store(work, stack):
    with sqlite3.connect(work / "auth.db") as conn:
        conn.execute("CREATE TABLE other (x)")
    os.chmod(work / "auth.db", 0o444)
    os.chmod(work, 0o555)


AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the service as another user")

# (what is in the way, runs as another user, exit status, log messages, all of standard error)
START_FAILURES = [
    pytest.param(port_taken, False, 1, [b"Connected db", b"servering http port 8080"],
                 rb"(?s).*listen tcp :8080: bind: address already in use\)\n", id="port-taken"),
    pytest.param(not_a_database, False, 1, [], rb"file is not a database\)\n",
                 id="not-a-database-before-connecting"),
    pytest.param(unwritable_directory, True, 1, [],
                 rb"unable to open database file: no such file or directory\)\n",
                 id="unwritable-directory", marks=AS_ROOT),
    pytest.param(read_only_store, True, 2, [b"Connected db"], rb"(?s).*attempt to write a readonly database\n",
                 id="failed-schema-statement", marks=AS_ROOT),
]


@pytest.mark.parametrize("in_the_way, as_nobody, status, messages, stderr", START_FAILURES)
def test_start_up_failure_ends_with_its_status(make_service, tmp_path, open_tmp, in_the_way,
                                               as_nobody, status, messages, stderr):
    work = open_tmp / "w"
    work.mkdir()
    svc = make_service(workdir=tmp_path / "out", template=False)
    svc.workdir = work
    with contextlib.ExitStack() as stack:
        in_the_way(work, stack)
        svc.start(wait=False, args=NOBODY + [str(BINARY)] if as_nobody else None)
        assert svc.wait_exit() == status
    assert svc.stdout() == b"OAuth VOQ\n"
    err = svc.stderr()
    assert log_messages(err) == messages
    assert re.fullmatch(stderr, err), err
    assert not port_open()


# ---- Replies and logging -------------------------------------------------------------------------

# (raw request, status, body, headers that must be present, reaches the service)
DISPATCH = [
    (b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, b"404 page not found\n",
     {"Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff"}, True),
    (b"GET /index/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, b"404 page not found\n", {}, True),
    (b"POST /index HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, b"", {"Content-Length": "0"}, True),
    (b"GET /test HTTP/1.1\r\nHost: x\r\n\r\n", 405, b"", {"Content-Length": "0"}, True),
    (b"get /index HTTP/1.1\r\nHost: x\r\n\r\n", 405, b"", {}, True),
    (b"GET //index HTTP/1.1\r\nHost: x\r\n\r\n", 301, b'<a href="/index">Moved Permanently</a>.\n\n',
     {"Location": "/index", "Content-Type": "text/html; charset=utf-8"}, False),
    (b"GET /a/../index?x=1&y HTTP/1.1\r\nHost: x\r\n\r\n", 301,
     b'<a href="/index?x=1&amp;y">Moved Permanently</a>.\n\n', {"Location": "/index?x=1&y"}, False),
    (b"POST /./test HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 301, b"", {"Location": "/test"}, False),
    (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, b"", {"Content-Length": "0"}, False),
    (b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, b"", {"Connection": "close"}, False),
    (b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 404, b"404 page not found\n", {}, False),
    (b"CONNECT /a/../index HTTP/1.1\r\nHost: x\r\n\r\n", 301, b"", {"Location": "/index"}, True),
    (b"GET /index HTTP/1.1\r\n\r\n", 400, b"400 Bad Request", {"Connection": "close"}, False),
    (b"GET /index HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, b"400 Bad Request", {}, False),
    (b"GET /index HTTP/1.1\r\nHost: a b\r\n\r\n", 400, b"400 Bad Request", {}, False),
    (b"GET /index HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", 400, b"400 Bad Request", {}, False),
    (b"GET /index HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n", 400, b"400 Bad Request", {}, False),
    (b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, b"400 Bad Request", {}, False),
    (b"GET /nothing HTTP/1.0\r\n\r\n", 404, b"404 page not found\n", {}, True),
]


@pytest.mark.parametrize("raw,status,body,headers,logged", DISPATCH,
                         ids=[d[0].split(b"\r\n")[0].decode() for d in DISPATCH])
def test_dispatch(service, raw, status, body, headers, logged):
    reply = request(raw)
    assert reply.status == status
    assert reply.body == body
    for name, value in headers.items():
        assert reply.header(name) == value, name
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", reply.header("Date"))
    if status == 405:
        assert reply.header("Content-Type") is None and reply.header("Allow") is None
    line = raw.split(b"\r\n")[0].rsplit(b" ", 1)[0]
    method, target = line.split(b" ", 1)
    messages = log_messages(service.wait_quiet())
    expected = b"[" + method + b"] " + target
    assert messages.count(expected) == (1 if logged else 0)


def test_raw_target_is_logged_once_before_anything_else(service):
    target = b"/oauth/redirect?code=a%20b+c&state=%2F%2F&x"
    reply = request(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    assert reply.status != 0
    # A loop writes its console lines just after its replies have left, so the next request,
    # served on another loop, could otherwise be logged first.
    service.wait_output(b"[GET] " + target)
    request(b"PUT /test?a=%41 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")
    err = service.wait_output(b"[PUT] /test?a=%41")
    assert log_messages(err)[2:] == [b"[GET] " + target, b"[PUT] /test?a=%41"]


def test_persistent_connection_and_pipelining(service):
    with Connection() as c:
        for _ in range(3):
            c.send(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
            assert c.read_reply().status == 404
        c.send(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /index HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
               b"GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert [c.read_reply().status for _ in range(3)] == [404, 405, 404]
        assert c.closed_by_peer()
    with Connection() as c:
        c.send(b"GET /nothing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        reply = c.read_reply()
        assert reply.status_line.startswith(b"HTTP/1.0 404") and reply.header("Connection") == "keep-alive"
        c.send(b"GET /nothing HTTP/1.0\r\n\r\n")
        assert c.read_reply().status == 404
        assert c.closed_by_peer()


def test_connections_idle_past_a_second_are_served_as_before(service):
    """A connection that waited a second or more for its next request gives its read buffer back
    and takes one again when the request comes; one that stopped inside a request keeps what it
    has. There is nothing to see of it but its replies, so the test waits out the release."""
    get = b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
    conns = [Connection(timeout=10) for _ in range(4)]
    try:
        for c in conns:
            c.send(get)
            assert c.read_reply().status == 404
        conns[3].send(get[:20])  # stopped inside its head
        for round_ in range(2):
            time.sleep(2.5)  # buffers are given back once a second, after a second of waiting
            conns[0].send(get)
            assert conns[0].read_reply().status == 404, round_
            conns[1].send(get[:7])
            conns[1].send(get[7:])
            assert conns[1].read_reply().status == 404, round_
            conns[2].send(get + get)
            assert [conns[2].read_reply().status for _ in range(2)] == [404, 404], round_
        conns[3].send(get[20:])
        assert conns[3].read_reply().status == 404
    finally:
        for c in conns:
            c.close()


def test_chunked_request_body_is_read(service):
    with Connection() as c:
        c.send(b"POST /index HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5\r\nhello\r\n0\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        assert c.read_reply().status == 405
        assert c.read_reply().status == 404
    assert request(b"POST /index HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n").status == 501


@pytest.mark.parametrize("extra,status", [(0, 404), (1, 431)])
def test_request_head_limit(service, extra, status):
    start = b"GET /nothing HTTP/1.1\r\nHost: x\r\nX-Fill: "
    end = b"\r\n\r\n"
    fill = HEAD_LIMIT - len(start) - len(end) + extra
    with Connection() as c:
        c.send(start + b"a" * fill + end)
        reply = c.read_reply()
    assert reply.status == status
    if status == 431:
        assert reply.body == b"431 Request Header Fields Too Large"
    assert request(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n").status == 404


def test_client_gone_mid_reply_does_not_end_the_service(service):
    for _ in range(50):
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n" * 20)
        reset(s)
    service.wait_quiet()
    assert service.proc.poll() is None
    assert request(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n").status == 404


@pytest.mark.parametrize("size,chunked", [(2000, False), (2048, False), (2049, True), (70000, True)])
def test_long_bodies_are_chunked(make_service, tmp_path, size, chunked):
    work = tmp_path / "w"
    (work / "template").mkdir(parents=True)
    (work / "template" / "jwt.html").write_bytes(b"x" * size)
    make_service(workdir=work, template=False).start()
    with Connection() as c:
        for _ in range(2):  # the connection stays usable after either framing
            c.send(b"GET /index HTTP/1.1\r\nHost: x\r\n\r\n")
            reply = c.read_reply()
            assert reply.body == b"x" * size
            assert (reply.header("Transfer-Encoding") == "chunked") == chunked
            assert (reply.header("Content-Length") is None) == chunked

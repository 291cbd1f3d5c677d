"""What requests hold in memory, all connections together, stays within one budget.

160 connections each send a 10 MiB url-encoded POST /test body but its last byte: together they
would hold 1.6 GiB. Beyond the budget a request is answered 503 at once; a small request beside
them is still served; once the last bytes come each connection gets its token or the 503 (or, having
stalled while the budget was full, was closed to make room), and the memory the flood took is given
back.
"""
import concurrent.futures
import json
import os
import re
import select
import socket
import threading
import time

from common import (BUDGET, FORM_LIMIT, ROLES, MiB, decode_token, post_head, read_large_reply, sanitizer_of,
                    small_quarantine, status_field, unverified_claims)
from conftest import PORT
from rawhttp import Connection

CONNECTIONS = 160
BODY = FORM_LIMIT


def readable(sock):
    return bool(select.select([sock], [], [], 0)[0])


def test_large_bodies_share_one_memory_budget(make_service):
    svc = make_service(env=small_quarantine()).start()
    pid = svc.proc.pid
    rest = status_field(pid, "VmRSS")
    sanitizer = sanitizer_of(pid)

    pad = memoryview(b"x" * BODY)
    conns, secrets = [], []
    for i in range(CONNECTIONS):
        secret = f"budget-{i:03d}-{os.urandom(4).hex()}"
        svc.remember_secret(secret)
        secrets.append(secret)
        conns.append(Connection(timeout=60))

    def send_all_but_last(i):
        start = f"sub=c{i}&secret={secrets[i]}&pad=".encode()
        try:
            conns[i].send(post_head(BODY) + start)
            conns[i].send(pad[:BODY - len(start) - 1])
        except (BrokenPipeError, ConnectionResetError):
            pass   # answered 503 and closed before the body's end

    try:
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            list(pool.map(send_all_but_last, range(CONNECTIONS)))
        time.sleep(1)   # what was sent is read by now
        peak = status_field(pid, "VmHWM")

        # A small request beside them is served.
        with Connection(timeout=10) as c:
            c.send(post_head(len(b"sub=beside")) + b"sub=beside")
            reply = c.read_reply()
            assert reply.status == 200, reply.status_line
            svc.remember_secret(json.loads(reply.body))

        served = refused = closed = 0
        for i, c in enumerate(conns):
            if not readable(c.sock):
                try:
                    c.send(b"x")
                except (BrokenPipeError, ConnectionResetError):
                    pass
            try:
                reply = c.read_reply()
            except (EOFError, ConnectionResetError):
                closed += 1   # stalled in its body while the budget was full: closed to make room
                continue
            if reply.status == 503:
                refused += 1
                continue
            assert reply.status == 200, reply.status_line
            token = json.loads(reply.body)
            svc.remember_secret(token)
            claims = decode_token(token, secrets[i])
            assert (claims["sub"], claims["roles"]) == (f"c{i}", ROLES)
            served += 1
    finally:
        for c in conns:
            c.close()

    # Memory taken by the flood goes back to the system.
    deadline = time.monotonic() + 10
    while True:
        after = status_field(pid, "VmRSS")
        if after - rest <= 64 * MiB or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    print(f"request budget: VmRSS at rest {rest / MiB:.0f} MiB, peak {peak / MiB:.0f} MiB "
          f"(+{(peak - rest) / MiB:.0f}), after {after / MiB:.0f} MiB; {served} served, {refused} got 503, "
          f"{closed} closed to make room")
    assert served + refused + closed == CONNECTIONS
    if closed:
        assert b"to make room: the memory budget is full" in svc.stderr()
    assert served >= 30
    bound = 1.25 * BUDGET * (2 if sanitizer else 1)
    assert peak - rest <= bound, f"peak grew by {(peak - rest) / MiB:.0f} MiB"
    assert after - rest <= (64 if not sanitizer else 256) * MiB, f"{(after - rest) / MiB:.0f} MiB kept"


# Seven multipart forms whose sub is 31 MiB of a byte that is not UTF-8: the token of one would be
# 250 MiB, and the work of making it (the traces, the claims, the token) some 23 times its input,
# 720 MiB: together they would take five times the budget.
FORMS = 7
LARGE_FIELD = 31 * MiB
BOUNDARY = "budget-boundary"


def large_form(i, secret):
    """The head and start of the `i`th form with a large sub, and its tail, to be sent around the
    field."""
    parts = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"secret\"\r\n\r\n{secret}\r\n"
             f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"sub\"\r\n\r\n").encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()
    length = len(parts) + LARGE_FIELD + len(tail)
    head = post_head(length, content_type=f"multipart/form-data; boundary={BOUNDARY}", query=f"?large={i}")
    return head + parts, tail


def test_the_work_of_large_forms_is_in_the_budget(make_service):
    svc = make_service(env=small_quarantine()).start()
    pid = svc.proc.pid
    rest = status_field(pid, "VmRSS")
    sanitizer = sanitizer_of(pid)
    field = memoryview(b"\x80" * LARGE_FIELD)
    # Each form says when it is sent and reads its reply at once: a reply left unread while the
    # budget is short is a connection worth closing to make room.
    sent = threading.Semaphore(0)
    # Made first, so that its loop serves none of the forms (the loops take connections in turn).
    beside_them = Connection(timeout=30)

    def post_large(i):
        """(status, Content-Type, body) of the reply, or None when the form was refused while it
        was being sent (503 and closed, the budget being full of the other forms)."""
        secret = f"large-{i}-{os.urandom(4).hex()}"
        svc.remember_secret(secret)
        start, tail = large_form(i, secret)
        with socket.create_connection(("127.0.0.1", PORT), timeout=120) as sock:
            try:
                sock.sendall(start)
                sock.sendall(field)
                sock.sendall(tail)
            except (BrokenPipeError, ConnectionResetError):
                return None
            finally:
                sent.release()
            return read_large_reply(sock)

    def post_small():
        began = time.monotonic()
        beside_them.send(post_head(len(b"sub=beside")) + b"sub=beside")
        reply = beside_them.read_reply()
        assert reply.status == 200, reply.status_line
        svc.remember_secret(json.loads(reply.body))
        return time.monotonic() - began

    try:
        with concurrent.futures.ThreadPoolExecutor(FORMS) as pool:
            large = [pool.submit(post_large, i) for i in range(FORMS)]
            # Small requests beside them while they are worked on, from the moment all are sent.
            for _ in range(FORMS):
                assert sent.acquire(timeout=120), "a form was not sent within 120 s"
            beside = [post_small()]
            while not all(f.done() for f in large):
                beside.append(post_small())
            results = [f.result() for f in large]
    finally:
        beside_them.close()
    peak = status_field(pid, "VmHWM")

    # Each form is made into a token, or refused: by the route with its JSON error before the work
    # is done, or before it reached the route (503 while it was read, or cut off while sent) when
    # the budget was full. The budget has room for the work of one at a time.
    routed = set(map(int, re.findall(rb"\[POST\] /test\?large=(\d+)\n", svc.wait_quiet())))
    served = refused = 0
    for i, result in enumerate(results):
        if result is None:
            assert i not in routed
            continue
        status, content_type, body = result
        if i not in routed:
            assert (status, body) == (503, b"503 Service Unavailable"), (status, body[:200])
        elif status == 200:
            svc.remember_secret(json.loads(body))
            assert unverified_claims(json.loads(body))["sub"] == "\ufffd" * LARGE_FIELD
            served += 1
        else:
            assert (status, content_type) == (503, b"application/json"), (status, content_type, body[:200])
            assert json.loads(body) == {"error": "token past the memory budget"}
            refused += 1
    print(f"{FORMS} forms of {LARGE_FIELD // MiB} MiB: VmRSS at rest {rest / MiB:.0f} MiB, peak "
          f"+{(peak - rest) / MiB:.0f} MiB; {served} served, {refused} refused by the route, "
          f"{FORMS - len(routed)} before it; {len(beside)} POST /test beside them, the slowest "
          f"{max(beside):.2f} s")
    assert refused >= 1
    slack = 256 * MiB
    assert peak - rest <= (BUDGET + slack) * (2 if sanitizer else 1), \
        f"peak grew by {(peak - rest) / MiB:.0f} MiB"
    assert max(beside) < (3 if sanitizer else 1), f"a POST /test beside them took {max(beside):.2f} s"

    # Whether one of them was served depends on when each was read whole: when all are read before
    # any is refused, each finds the others' bodies still held and all are refused. Alone, with
    # nothing else held, a form is made into its token: the budget has room for the work of one.
    status, _, body = post_large(FORMS)
    assert status == 200, (status, body[:200])
    svc.remember_secret(json.loads(body))
    assert unverified_claims(json.loads(body))["sub"] == "\ufffd" * LARGE_FIELD

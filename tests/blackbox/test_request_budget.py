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
import select
import time

from common import BUDGET, FORM_LIMIT, ROLES, MiB, decode_token, post_head, sanitizer_of, small_quarantine, status_field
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

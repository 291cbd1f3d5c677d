"""What outsiders make the service hold stays bounded, and never locks out a new client: connections
that make no progress give way when descriptors run short, callers that leave take their pending
exchanges with them, large token replies read late stay within the memory budget, and bodies that
are only announced hold nothing."""
import json
import os
import re
import resource
import select
import socket
import threading
import time

import pytest

from common import (BUDGET, FORM, MiB, descriptors, exchange_settings, post_head, read_large_reply, reset,
                    sanitizer_of, session, small_quarantine, status_field, wait_for)
from conftest import BASE, PORT
from rawhttp import Connection
from test_hostile import mint, raise_own_file_limit, start  # noqa: F401 (start: the fixture)
from token_endpoint import HoldingEndpoint, TokenEndpoint, json_reply

CLIENT_SECRET = "Wd4Kp9Zs2Lq7Xv1B"
ROOM_LINE = re.compile(rb"http: closed (\d+) connections that made no progress, to make room: ")


class KeepSending(threading.Thread):
    """One keep-alive connection that sends POST /test after POST /test until stopped."""

    def __init__(self, svc):
        super().__init__(daemon=True)
        self.conn = Connection(timeout=30)
        self.answered = 0
        self.failure = None
        self.stopping = threading.Event()
        svc.remember_secret("keep-sending")
        self.request = post_head(len(b"sub=k&secret=keep-sending")) + b"sub=k&secret=keep-sending"

    def run(self):
        try:
            while not self.stopping.is_set():
                self.conn.send(self.request)
                reply = self.conn.read_reply()
                assert reply.status == 200, reply.status
                self.answered += 1
                time.sleep(0.005)
        except Exception as e:  # noqa: BLE001 - reported by stop()
            self.failure = e

    def stop(self):
        self.stopping.set()
        self.join(30)
        self.conn.close()
        assert self.failure is None, f"the busy connection failed after {self.answered}: {self.failure!r}"
        return self.answered


def test_connections_without_progress_make_room_at_the_descriptor_limit(start):
    raise_own_file_limit()
    svc = start(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
    busy = KeepSending(svc)
    busy.start()
    # Idle, half a head, a head announcing 10 MiB and then 4 bytes of body.
    starts = [b"", b"POST /test HTTP/1.1\r\nHost: x\r\n", post_head(10 * MiB) + b"a=bc"]
    stalled = []
    try:
        for i in range(1110):
            c = socket.create_connection(("127.0.0.1", PORT))
            if starts[i % 3]:
                c.sendall(starts[i % 3])
            stalled.append(c)
        begun = time.monotonic()
        mint(svc, http=session())   # a fresh client, on a new connection
        print(f"fresh POST /test answered in {time.monotonic() - begun:.3f} s")
        answered = busy.stop()
        assert answered > 0
        err = svc.wait_output(b"to make room")
        counts = [int(n) for n in ROOM_LINE.findall(err)]
        # One line for each round of closures, not one for each connection closed.
        assert sum(counts) >= 1110 + 2 - 1024 and len(counts) < sum(counts) / 5, counts
    finally:
        if busy.is_alive():
            busy.stopping.set()
        for c in stalled:
            c.close()


def callers_that_leave_take_their_exchanges(make_service, certs, count, request, leave):
    """`count` callers each send `request`, a GET /oauth/redirect whose token endpoint holds the
    exchange, and then leave (`close`, `reset` or `half-close`): their descriptors come back to
    rest and the service goes on exchanging."""
    endpoint = HoldingEndpoint(certs)
    callers = []
    try:
        svc = make_service(env=exchange_settings(endpoint.url(), certs.ca, CLIENT_SECRET))
        svc.remember_secret(CLIENT_SECRET)
        svc.start()
        pid = svc.proc.pid
        http = session()
        assert http.get(f"{BASE}/oauth/redirect?code=answer", timeout=10).json() == "answered"
        # A connection to each event loop, so that every loop has made its reactor's descriptors.
        for _ in range(2 * len(os.sched_getaffinity(pid))):
            session().get(f"{BASE}/index", timeout=10)
        rest = descriptors(pid)

        for _ in range(count):
            c = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            c.sendall(request)
            callers.append(c)
        wait_for(lambda: endpoint.held >= count, 60, f"held {endpoint.held} of {count}")
        assert descriptors(pid) >= rest + count

        for c in callers:
            if leave == "close":
                c.close()
            elif leave == "reset":
                reset(c)
            else:
                c.shutdown(socket.SHUT_WR)
        left = time.monotonic()
        wait_for(lambda: descriptors(pid) <= rest + 2, 10,
                 f"{descriptors(pid)} descriptors open, {rest} at rest")
        print(f"descriptors back to rest {time.monotonic() - left:.3f} s after the callers left")
        if leave == "half-close":
            # A caller that only stopped sending is taken as gone: closed without a reply.
            for c in callers:
                c.settimeout(10)
                assert c.recv(100) == b""
        # The exchanges went with them; the service goes on exchanging.
        assert http.get(f"{BASE}/oauth/redirect?code=answer", timeout=10).json() == "answered"
    finally:
        for c in callers:
            c.close()
        endpoint.close()


@pytest.mark.parametrize("leave", ["close", "reset", "half-close"])
def test_callers_that_leave_take_their_exchanges_with_them(make_service, certs, leave):
    callers_that_leave_take_their_exchanges(
        make_service, certs, 200, b"GET /oauth/redirect?code=held HTTP/1.1\r\nHost: x\r\n\r\n", leave)


def test_large_token_replies_read_late_stay_within_the_budget(make_service, certs):
    endpoint = TokenEndpoint(certs)
    token = "t" * (15 * MiB)
    reply = json_reply({"access_token": token})
    endpoint.reply = lambda rec: reply
    callers = []
    try:
        svc = make_service(env={**small_quarantine(),
                                **exchange_settings(endpoint.url(), certs.ca, CLIENT_SECRET)})
        svc.remember_secret(CLIENT_SECRET)
        svc.start()
        pid = svc.proc.pid
        base = status_field(pid, "VmHWM")
        for _ in range(100):
            c = Connection(timeout=120)
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            c.send(b"GET /oauth/redirect?code=large HTTP/1.1\r\nHost: x\r\n\r\n")
            callers.append(c)
        wait_for(lambda: len(endpoint.requests) >= 100, 120, f"{len(endpoint.requests)} of 100 asked")
        # Every reply is made (or refused) while nobody reads: a reply is framed whole before its
        # first bytes leave, so once every caller has something to read (or was closed to make
        # room), the peak is behind us.
        waiting = select.poll()
        for c in callers:
            waiting.register(c.sock, select.POLLIN)
        wait_for(lambda: len(waiting.poll(0)) == len(callers), 120,
                 f"{len(waiting.poll(0))} of {len(callers)} callers have a reply to read")
        peak = status_field(pid, "VmHWM") - base
        bound = BUDGET + 256 * MiB
        if sanitizer_of(pid):
            bound = 2 * bound + 64 * MiB
        print(f"100 large replies read late: VmHWM +{peak / MiB:.0f} MiB, bound {bound / MiB:.0f} MiB")
        assert peak <= bound

        served = refused = closed = 0
        for c in callers:
            try:
                status, content_type, body = read_large_reply(c.sock)
            except AssertionError:
                # Closed to make room: its reply waited unread while memory was short.
                closed += 1
                c.close()
                continue
            if status == 200:
                assert body == json.dumps(token).encode() + b"\n"
                served += 1
            else:
                # Refused by the route, with its JSON error, before the reply is made.
                assert (status, content_type) == (503, b"application/json"), (status, content_type, body)
                assert "memory budget" in json.loads(body)["error"]
                refused += 1
            c.close()
        callers.clear()
        print(f"{served} served, {refused} refused, {closed} closed to make room")
        assert served >= 20 and refused > 0
        if closed:
            assert b"to make room: the memory budget is full" in svc.stderr()
        # Once they are gone, the memory they took goes back to the system.
        wait_for(lambda: status_field(pid, "VmRSS") - base < 256 * MiB, 20,
                 f"VmRSS {status_field(pid, 'VmRSS') / MiB:.0f} MiB after the callers left")
        mint(svc)
    finally:
        for c in callers:
            c.close()
        endpoint.close()


def test_announced_bodies_hold_no_budget(start):
    raise_own_file_limit()
    svc = start()
    idle = []
    try:
        for _ in range(110):
            c = Connection(timeout=30)
            c.send(post_head(10 * MiB) + b"a=bc")
            idle.append(c)
        # An honest request that needs more than the small-request allowance is served.
        with Connection(timeout=30) as c:
            c.send(b"GET /index HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 500_000 + b"\r\n\r\n")
            assert c.read_reply().status == 200
    finally:
        for c in idle:
            c.close()

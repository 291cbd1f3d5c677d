"""Many code exchanges held by a token endpoint that never answers them: what they cost the service
while they wait, that the rest goes on meanwhile, and that each one ends cleanly."""
import os
import socket
import time

import requests

from common import descriptors, exchange_settings, wait_for
from conftest import BASE
from token_endpoint import HoldingEndpoint

CLIENT_SECRET = "Zq7Lm2Xc9Vb4Nw8K"
PENDING = 300


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def test_pending_exchanges_hold_no_thread_and_end_cleanly(make_service, certs):
    endpoint = HoldingEndpoint(certs)
    clients = []
    try:
        svc = make_service(env=exchange_settings(endpoint.url(), certs.ca, CLIENT_SECRET))
        svc.remember_secret(CLIENT_SECRET)
        svc.start()
        pid = svc.proc.pid

        # At rest, after one exchange and a connection to each event loop: the client's thread is
        # up, one connection pooled, and every loop has made its reactor's descriptors.
        assert requests.get(f"{BASE}/oauth/redirect?code=answer", timeout=10).json() == "answered"
        for _ in range(2 * len(os.sched_getaffinity(pid))):
            requests.get(f"{BASE}/index", timeout=10)
        rest_threads, rest_fds = threads(pid), descriptors(pid)

        for _ in range(PENDING):
            c = socket.create_connection(("127.0.0.1", 8080))
            c.sendall(b"GET /oauth/redirect?code=held HTTP/1.1\r\nHost: flood\r\n\r\n")
            clients.append(c)
        wait_for(lambda: endpoint.held >= PENDING, 60, f"held {endpoint.held} of {PENDING}")

        assert threads(pid) <= rest_threads + 64
        assert descriptors(pid) - rest_fds <= 2 * PENDING
        r = requests.post(f"{BASE}/test", data={"sub": "s", "secret": "flood-secret"}, timeout=10)
        assert r.status_code == 200
        svc.remember_secret("flood-secret")
        assert requests.get(f"{BASE}/oauth/redirect?code=answer", timeout=10).json() == "answered"

        # The endpoint drops the held connections: every pending exchange gets its 502 at once.
        endpoint.release()
        deadline = time.monotonic() + 20
        for c in clients:
            c.settimeout(max(0.1, deadline - time.monotonic()))
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = c.recv(4096)
                assert chunk, "connection closed without a reply"
                reply += chunk
            assert reply.startswith(b"HTTP/1.1 502 "), reply[:100]
            c.close()
        clients.clear()

        # Nothing is left behind: the service is back to its descriptors at rest.
        wait_for(lambda: descriptors(pid) <= rest_fds, 10,
                 f"{descriptors(pid)} descriptors open, {rest_fds} at rest")
        assert svc.proc.poll() is None
    finally:
        for c in clients:
            c.close()
        endpoint.close()

"""Many code exchanges held by a token endpoint that never answers them: what they cost the service
while they wait, that the rest goes on meanwhile, and that each one ends cleanly."""
import asyncio
import os
import socket
import ssl
import threading
import time

import requests

from common import exchange_settings
from conftest import BASE

CLIENT_SECRET = "Zq7Lm2Xc9Vb4Nw8K"
PENDING = 300


class HoldingEndpoint:
    """HTTPS on loopback that answers only requests whose body holds `answered`; the others are
    held until release() closes their connections. (A client may send a request again on a new
    connection when a reused one closes before replying: that one is closed too.)"""

    def __init__(self, certs, answered=b"code=answer"):
        self.answered = answered
        self.held = 0
        self.releasing = False
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(certs.cert, certs.key)
        self.loop = asyncio.new_event_loop()
        self.writers = set()
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        started.wait(10)

    def _run(self, started):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(asyncio.start_server(
            self._serve, "127.0.0.1", 0, ssl=self.context, backlog=2048))
        self.port = self.server.sockets[0].getsockname()[1]
        started.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        self.writers.add(writer)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), 0)
                body = await reader.readexactly(length)
                if self.answered not in body:
                    if self.releasing:
                        return
                    self.held += 1
                    await reader.read()          # until the connection goes
                    return
                reply = b'{"access_token":"answered"}'
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(reply), reply))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            self.writers.discard(writer)
            writer.close()

    def url(self):
        return f"https://127.0.0.1:{self.port}/auth/v1/oauth2.0/accessToken"

    def release(self):
        """Closes every connection the endpoint holds, and from now on each held request's."""
        def close_all():
            self.releasing = True
            for w in list(self.writers):
                w.transport.abort()
        self.loop.call_soon_threadsafe(close_all)

    def close(self):
        self.release()
        self.loop.call_soon_threadsafe(self.server.close)
        # The aborted connections' tasks end within a moment; then the loop stops.
        self.loop.call_soon_threadsafe(self.loop.call_later, 0.3, self.loop.stop)
        self.thread.join(5)


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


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

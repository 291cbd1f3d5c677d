"""A local HTTPS token endpoint for the code-exchange tests.

`Certificates` makes a throwaway CA and a server certificate for localhost, 127.0.0.1 and
token.test with the openssl command; the service trusts the CA through SSL_CERT_FILE.
`TokenEndpoint` serves HTTP/1.1 over TLS on loopback, records every request it receives (head
as sent, body bytes, client port) and answers through a reply function that tests replace.
`HoldingEndpoint` takes token requests and holds them unanswered until it is told to let go.
"""
import asyncio
import gzip
import http.server
import json
import pathlib
import socket
import socketserver
import ssl
import subprocess
import threading
from dataclasses import dataclass, field

TOKEN_PATH = "/auth/v1/oauth2.0/accessToken"


class Certificates:
    def __init__(self, directory, names=("localhost", "token.test"), ips=("127.0.0.1",)):
        d = pathlib.Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        self.ca = d / "ca.pem"
        self.key = d / "server.key"
        self.cert = d / "server.pem"
        ca_key = d / "ca.key"

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True)

        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca,
                "-days", "2", "-subj", "/CN=throwaway test CA")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", d / "server.csr",
                "-subj", "/CN=localhost")
        san = ",".join([f"DNS:{n}" for n in names] + [f"IP:{i}" for i in ips])
        (d / "ext.cnf").write_text(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", d / "server.csr", "-CA", self.ca, "-CAkey", ca_key,
                "-CAcreateserial", "-out", self.cert, "-days", "2", "-extfile", d / "ext.cnf")

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx


@dataclass
class Recorded:
    method: str
    path: str
    headers: list          # (name, value) pairs as sent, repeats kept
    body: bytes
    port: int              # the client's port: one per connection

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def count(self, name):
        return sum(1 for n, _ in self.headers if n.lower() == name.lower())


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)   # (name, value) pairs
    reason: str = None
    gzip: bool = False


def json_reply(value, status=200, headers=()):
    return Reply(status, json.dumps(value).encode(), [("Content-Type", "application/json"), *headers])


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec = Recorded(self.command, self.path, list(self.headers.items()), body,
                       self.client_address[1])
        endpoint = self.server.endpoint
        with endpoint.lock:
            endpoint.requests.append(rec)
        reply = endpoint.reply(rec)
        if reply is None:          # silent: hold the request until the endpoint closes
            endpoint.closing.wait()
            self.close_connection = True
            return
        payload = gzip.compress(reply.body) if reply.gzip else reply.body
        reason = reply.reason
        if reason is None:
            reason = self.responses.get(reply.status, ("",))[0]
        head = [f"HTTP/1.1 {reply.status} {reason}" if reason else f"HTTP/1.1 {reply.status}"]
        head += [f"{n}: {v}" for n, v in reply.headers]
        if reply.gzip:
            head.append("Content-Encoding: gzip")
        head.append(f"Content-Length: {len(payload)}")
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + payload)
        self.wfile.flush()

    do_POST = do_GET = do_PUT = _serve

    def log_message(self, *args):
        pass


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # A hundred exchanges may connect at once; with the default backlog of 5 the rest wait for SYN
    # retries, and some give up connecting.
    request_queue_size = 256

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stuck client holds up nothing.
        try:
            request = self.endpoint.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


class TokenEndpoint:
    """Serves on 127.0.0.1 at a free port; `reply` maps a Recorded request to a Reply (or None to
    stay silent). By default every request gets an access token."""

    def __init__(self, certs, host="127.0.0.1"):
        self.context = certs.server_context()
        self.requests = []
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.reply = lambda rec: json_reply({"access_token": "default-token", "token_type": "bearer"})
        self.server = _Server((host, 0), _Handler)
        self.server.endpoint = self
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path=TOKEN_PATH, host="127.0.0.1"):
        return f"https://{host}:{self.port}{path}"

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


class LoopbackListener:
    """A listening socket on a free loopback port; each accepted connection goes to
    on_connection(conn), on the accepting thread. Subclasses call start() once set up."""

    def start(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.on_connection(conn)

    def on_connection(self, conn):
        raise NotImplementedError


class SilentListener(LoopbackListener):
    """Accepts TCP connections on loopback and never says a word: a TLS handshake that stalls."""

    def __init__(self):
        self.accepted = []
        self.start()

    def on_connection(self, conn):
        self.accepted.append(conn)

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()


class ConnectProxy(LoopbackListener):
    """An HTTP proxy that only tunnels (CONNECT), sending every tunnel to one local port whatever
    host was asked for; records the CONNECT targets."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.targets = []
        self.open = []
        self.start()

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def on_connection(self, conn):
        self.open.append(conn)
        threading.Thread(target=self._tunnel, args=(conn,), daemon=True).start()

    def _tunnel(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            head += chunk
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        method, target, _ = request_line.split(" ", 2)
        self.targets.append(f"{method} {target}")
        if method != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        upstream = socket.create_connection(("127.0.0.1", self.target_port))
        self.open.append(upstream)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
        pump(conn, upstream)

    def close(self):
        self.sock.close()
        for s in self.open:
            s.close()


class HoldingEndpoint:
    """HTTPS on loopback that answers only requests whose body holds `answered`; the others are
    held until release() closes their connections. (A client may send a request again on a new
    connection when a reused one closes before replying: that one is closed too.)"""

    def __init__(self, certs, answered=b"code=answer", backlog=4096):
        self.answered = answered
        self.backlog = backlog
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
            self._serve, "127.0.0.1", 0, ssl=self.context, backlog=self.backlog))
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

"""A minimal HTTP/1.1 client over a raw socket, for requests no ordinary client would send."""
import socket

from conftest import PORT


class Reply:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers  # list of (name, value) as sent
        self.body = body

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def names(self):
        return [k for k, _ in self.headers]


class Connection:
    def __init__(self, host="127.0.0.1", port=PORT, timeout=5):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_reply(self, head_request=False):
        status_line = self._line()
        headers = []
        while True:
            line = self._line()
            if not line:
                break
            name, _, value = line.partition(b":")
            headers.append((name.decode(), value.strip().decode("latin-1")))
        reply = Reply(status_line, headers, b"")
        if head_request or reply.status in (100, 204, 304):
            return reply
        length = reply.header("Content-Length")
        if reply.header("Transfer-Encoding") == "chunked":
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    self._line()
                    break
                body += self._exact(size)
                self._line()
            reply.body = body
        elif length is not None:
            reply.body = self._exact(int(length))
        else:
            try:
                while True:
                    self._fill()
            except (EOFError, ConnectionResetError):
                pass
            reply.body, self.buf = self.buf, b""
        return reply

    def closed_by_peer(self, timeout=2):
        """True when the server closes the connection (nothing more to read)."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b"" and not self.buf
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def request(raw, head_request=False):
    """Sends raw request bytes on a fresh connection and returns the first reply."""
    with Connection() as c:
        c.send(raw)
        return c.read_reply(head_request=head_request)

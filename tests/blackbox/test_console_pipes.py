"""A console nobody reads: standard output and standard error are pipes that no one reads while
the service serves far more requests than the pipes and the console queues hold.

Serving must go on (no request waits on the console); once the pipes are read, each stream goes
on with one line saying how many lines were dropped, then the later lines, none of them cut, and
the lines kept and dropped add up to every line the service wrote.
"""
import re
import socket
import subprocess
import threading
import time

from common import LOG_PREFIX, post_head, session
from conftest import BASE, BINARY, PORT

# Past the ~78,000 requests after which serving used to stop while nobody read the console.
REQUESTS = 100_000
CONNECTIONS = 8
PIPELINED = 100  # requests sent at once on a connection before its replies are read
# A query piece that makes each log line about 300 bytes long, so that standard error also
# overflows its queue well within REQUESTS.
PAD = "p" * 260
DROPPED = rb"console: (\d+) lines? dropped while the output was not read"
SECRET = "pipes-secret-5e1f"


def post(sub, query=""):
    body = f"sub={sub}&id_entreprise=e&voqPartnerId=p&secret={SECRET}".encode()
    return post_head(len(body), query=query) + body


def load(connection, count):
    """Sends `count` POST /test on one keep-alive connection, pipelined, and reads every reply."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        batch = post("load", f"?pad={PAD}&c={connection}") * PIPELINED
        tail, answered = b"", 0
        while answered < count:
            n = min(PIPELINED, count - answered)
            sock.sendall(batch if n == PIPELINED else post("load", f"?pad={PAD}&c={connection}") * n)
            seen = 0
            while seen < n:
                data = sock.recv(1 << 20)  # times out (a failure) when the service stops serving
                assert data, "the service closed the connection"
                seen += (tail + data).count(b"HTTP/1.1 200 ")
                tail = data[-12:]
            assert seen == n
            answered += n


class Reader:
    """Reads a pipe on a thread of its own, once started."""

    def __init__(self, pipe):
        self.pipe, self.data, self.thread = pipe, bytearray(), None

    def start(self):
        def run():
            for chunk in iter(lambda: self.pipe.read1(1 << 16), b""):
                self.data += chunk
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def wait_for(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, bytes(self.data)):
                return bytes(self.data)
            time.sleep(0.02)
        raise AssertionError(f"{pattern!r} not in {bytes(self.data)[-2000:]!r}")


def test_a_console_nobody_reads_stops_no_request(make_service):
    svc = make_service()
    svc.remember_secret(SECRET)
    svc.proc = subprocess.Popen([str(BINARY)], cwd=svc.workdir, env=svc.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = Reader(svc.proc.stdout), Reader(svc.proc.stderr)
    try:
        svc.wait_listening()
        started = time.monotonic()
        errors = []

        def worker(c):
            try:
                load(c, REQUESTS // CONNECTIONS)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(f"connection {c}: {e!r}")
        threads = [threading.Thread(target=worker, args=(c,)) for c in range(CONNECTIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        print(f"{REQUESTS} POST /test in {time.monotonic() - started:.1f} s with nobody reading")

        # Fresh connections are answered at once, the console still unread.
        http = session()
        r = http.post(f"{BASE}/test", timeout=5,
                      data={"sub": "fresh", "id_entreprise": "e", "voqPartnerId": "p", "secret": SECRET})
        assert r.status_code == 200, r.content
        svc.remember_secret(r.json())
        r = http.get(f"{BASE}/index", timeout=5)
        assert r.status_code == 200 and b"Varnok" in r.content

        # Read the pipes: each stream says what it dropped, then goes on with later lines.
        out.start()
        err.start()
        err.wait_for(LOG_PREFIX + DROPPED + rb"\n")
        out.wait_for(rb"(^|\n)" + DROPPED + rb"\n")
        r = http.post(f"{BASE}/test?marker=after", timeout=5,
                      data={"sub": "marker", "id_entreprise": "e", "voqPartnerId": "p", "secret": SECRET})
        assert r.status_code == 200, r.content
        svc.remember_secret(r.json())
        stderr = err.wait_for(rb"\[POST\] /test\?marker=after\n")
        stdout = out.wait_for(rb"sub markeridEntreprise e")
        posts = REQUESTS + 2
    finally:
        svc.stop()
        if out.thread is None:
            out.start()
            err.start()
        out.thread.join(5)
        err.thread.join(5)
        svc.stdout_path.write_bytes(bytes(out.data))
        svc.stderr_path.write_bytes(bytes(err.data))

    # Standard error: whole dated lines only; the dropped-lines line after the lines kept before
    # it and before the marker's; kept and dropped add up to every line logged.
    load_line = re.compile(LOG_PREFIX + rb"\[POST\] /test\?pad=" + PAD.encode() + rb"&c=\d\n")
    other = re.compile(LOG_PREFIX + rb"(servering http port 8080|Connected db|\[POST\] /test|"
                       rb"\[GET\] /index|\[POST\] /test\?marker=after)\n")
    notice = re.compile(LOG_PREFIX + DROPPED + rb"\n")
    lines = stderr.splitlines(keepends=True)
    kept = told = 0
    for i, line in enumerate(lines):
        if m := notice.fullmatch(line):
            told += int(m.group(1))
            assert i < len(lines) - 1, "no line after the dropped-lines line"
        else:
            assert load_line.fullmatch(line) or other.fullmatch(line), f"cut or strange line {line!r}"
            kept += 1
    assert told > 0
    assert lines[-1].endswith(b"[POST] /test?marker=after\n")
    assert kept + told == 2 + posts + 1, (kept, told)  # two start-up lines, the POSTs, the GET

    # Standard output: the banner, then each request's traces ending with the next one's "sub"
    # line; every line whole, kept and dropped adding up to every line written.
    trace = re.compile(rb"sub (load|fresh|marker)idEntreprise evoqPartnerID pclaims &\{[^\n]*\}"
                       rb"token &\{ 0x[0-9a-f]+ map\[alg:HS256 typ:JWT\] 0x[0-9a-f]+  false\}sub\n")
    notice = re.compile(DROPPED + rb"\n")
    lines = stdout.splitlines(keepends=True)
    assert lines[:2] == [b"OAuth VOQ\n", b"sub\n"]
    kept, told = 2, 0
    for line in lines[2:-1]:
        if m := notice.fullmatch(line):
            told += int(m.group(1))
        else:
            assert trace.fullmatch(line), f"cut or strange line {line[:300]!r}"
            kept += 1
    assert lines[-1].startswith(b"sub markeridEntreprise e") and not lines[-1].endswith(b"\n")
    assert told > 0
    assert kept + told == 1 + posts, (kept, told)  # the banner's line break and one per POST

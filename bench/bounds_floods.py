#!/usr/bin/python3
"""Resident memory, descriptors and serving of one build of the service under hostile floods: at
rest, during each flood and after it. Each flood runs on a fresh service (port 8080, a scratch
directory, RLIMIT_NOFILE --nofile):

  heads     N connections each holding ~60 KB of an unfinished request head
  readers   N slow readers of GET /index (SO_RCVBUF 4 KiB, never read), then they leave
  large     N GET /oauth/redirect callers whose token endpoint answers a 15 MiB access_token
            and who read late (SO_RCVBUF 64 KiB): VmHWM, and the statuses they get
  announced N idle clients each announcing a 10 MiB url-encoded body and sending 4 bytes, then
            one GET /index with a 500 KB header
  codes     N exchanges with 1 MiB codes held by a token endpoint that never answers
  console   standard output and error on pipes nobody reads: POST /test after N requests
  leave     N callers that leave while their exchanges are pending: descriptors
  nonreaders N clients at RLIMIT_NOFILE 1024 that send GET /index at once and never read
            (SO_RCVBUF 2 KiB), 500 at a time 0.2 s apart; a fresh POST /test at +1 and +5 s
  trickle   N heads of 60 KB, then one byte every 500 ms on each: POST /test and GET /index
  pending   N exchange callers at RLIMIT_NOFILE 1024, token endpoint never answers, paced as above

Beside each flood one fresh POST /test is timed (5 s at most). Counts are scaled by --scale.

    bench/bounds_floods.py BINARY [--floods heads,readers,...] [--scale 1.0] [--nofile 65536]

(--nofile is cut to the hard limit when the caller cannot raise it; the client takes the hard limit.)

BINARY defaults to $OAUTH_VOQ_BIN, else build/oauth-voq. It puts itself in a private network
namespace (unshare -n, as root).
"""
import argparse
import collections
import os
import pathlib
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))
from token_endpoint import Certificates, HoldingEndpoint, TokenEndpoint, json_reply  # noqa: E402

MiB = 1 << 20
PORT = 8080
FORM = "application/x-www-form-urlencoded"
POST_BODY = b"sub=s&id_entreprise=e&voqPartnerId=p&secret=bounds-secret"
ROOM_LINE = re.compile(rb"http: closed (\d+) connections that made no progress, to make room: ")
NO_PROXIES = {n: "" for n in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                              "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy")}


def post_head(length):
    return (f"POST /test HTTP/1.1\r\nHost: x\r\nContent-Type: {FORM}\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


POST = post_head(len(POST_BODY)) + POST_BODY


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return {"rss": int(fields["VmRSS"][0]) / 1024, "hwm": int(fields["VmHWM"][0]) / 1024,
            "threads": int(fields["Threads"][0]), "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def fmt(s):
    return f"RSS {s['rss']:.0f} MiB, HWM {s['hwm']:.0f} MiB, {s['fds']} fds, {s['threads']} threads"


def connect(rcvbuf=None, timeout=10):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", PORT))
    return s


def read_reply(s):
    """(status, body length) of one reply read whole; raises on time-out or close."""
    data = bytearray()
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed before a reply" if not data else "closed in a head")
        data += chunk
    head, _, rest = bytes(data).partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(b":") for l in lines[1:])}
    got = len(rest)
    if fields.get(b"transfer-encoding") == b"chunked":
        body = bytearray(rest)
        while not body.endswith(b"0\r\n\r\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed in a chunked body")
            body += chunk
        got = len(body)
    else:
        length = int(fields.get(b"content-length", b"0"))
        while got < length:
            chunk = s.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed in a body")
            got += len(chunk)
    return int(lines[0].split()[1]), got


def timed(raw, timeout=5.0):
    """Status and milliseconds of one request on a fresh connection, or the failure."""
    start = time.perf_counter()
    try:
        with connect(timeout=timeout) as s:
            s.sendall(raw)
            code, _ = read_reply(s)
        return f"{code} in {(time.perf_counter() - start) * 1000:.1f} ms"
    except (OSError, ConnectionError) as e:
        return f"no reply ({e.__class__.__name__}: {e}) after {time.perf_counter() - start:.1f} s"


def closed_by_peer(socks):
    """How many of `socks` the service has closed (or reset)."""
    n = 0
    for s in socks:
        try:
            s.setblocking(False)
            if s.recv(1, socket.MSG_PEEK) == b"":
                n += 1
        except BlockingIOError:
            pass
        except OSError:
            n += 1
    return n


class Service:
    def __init__(self, binary, nofile, env=None, pipes=False):
        self.workdir = pathlib.Path(tempfile.mkdtemp(prefix="bounds-floods-"))
        shutil.copytree(ROOT / "template", self.workdir / "template")
        full = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        full.pop("SSL_CERT_DIR", None)
        full.update(env or {})
        self.log = open(self.workdir / "stderr", "wb")
        out = subprocess.PIPE if pipes else subprocess.DEVNULL
        err = subprocess.PIPE if pipes else self.log
        self.proc = subprocess.Popen(
            [binary], cwd=self.workdir, env=full, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile)))
        self.pid = self.proc.pid
        for _ in range(1000):
            if self.proc.poll() is not None:
                sys.exit(f"service exited with {self.proc.returncode}")
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.01)
        # A connection to each event loop, so that each has made what it keeps.
        for _ in range(2 * len(os.sched_getaffinity(self.pid))):
            timed(b"GET /index HTTP/1.1\r\nHost: x\r\n\r\n")
        timed(POST)
        time.sleep(0.5)

    def status(self):
        return status(self.pid)

    def settle(self, limit, step=1.0, slack=2.0):
        """Waits until resident memory moves less than `slack` MiB in `step` s (at most `limit` s)."""
        deadline = time.monotonic() + limit
        last = self.status()["rss"]
        while time.monotonic() < deadline:
            time.sleep(step)
            now = self.status()["rss"]
            if abs(now - last) < slack:
                break
            last = now
        return self.status()

    def room_lines(self):
        self.log.flush()
        counts = [int(n) for n in ROOM_LINE.findall((self.workdir / "stderr").read_bytes())]
        return f"{sum(counts)} closed to make room in {len(counts)} log lines"

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.workdir, ignore_errors=True)


def report(name, rows):
    print(f"## {name}")
    for label, value in rows:
        print(f"  {label:<22} {value}")
    sys.stdout.flush()


def after_leaving(svc, rows):
    for wait in (1, 5):
        time.sleep(wait - (1 if wait == 5 else 0))
        rows.append((f"after (+{wait} s)", fmt(svc.status())))


def exchange_env(url, ca):
    return {**NO_PROXIES, "OAUTH_CLIENT_ID": "bounds-client-abcd",
            "OAUTH_CLIENT_SECRET": "BoundsSecret1234", "OAUTH_TOKEN_URL": url, "SSL_CERT_FILE": str(ca)}


def send_all_nonblocking(socks, payloads, limit=10.0):
    """Sends each payload on its socket without waiting on any; gives the bytes not sent."""
    left = dict(zip(range(len(socks)), payloads))
    deadline = time.monotonic() + limit
    while left and time.monotonic() < deadline:
        progress = False
        for i in list(left):
            try:
                n = socks[i].send(left[i])
            except BlockingIOError:
                continue
            except OSError:
                del left[i]
                continue
            progress = progress or n > 0
            left[i] = left[i][n:]
            if not left[i]:
                del left[i]
        if not progress:
            time.sleep(0.1)
    return sum(len(v) for v in left.values())


def flood_heads(args, n):
    svc = Service(args.binary, args.nofile)
    rows = [("at rest", fmt(svc.status()))]
    head = b"GET /index HTTP/1.1\r\nHost: x\r\nX-Pad: "
    head += b"p" * (60_000 - len(head))          # no end of line: the head never ends
    socks, refused = [], 0
    try:
        for _ in range(n):
            try:
                s = connect()
            except OSError:
                refused += 1
                continue
            s.setblocking(False)
            socks.append(s)
        unsent = send_all_nonblocking(socks, [head] * len(socks))
        during = svc.settle(30)
        rows += [(f"{n} heads of 60 KB", fmt(during)),
                 ("", f"{refused} connects failed, {unsent / MiB:.0f} MiB not sent; "
                      f"{closed_by_peer(socks)} closed by the service; {svc.room_lines()}"),
                 ("fresh POST /test", timed(POST))]
    finally:
        for s in socks:
            s.close()
    after_leaving(svc, rows)
    svc.stop()
    report(f"heads: {n} connections each holding ~60 KB of an unfinished head", rows)


def flood_readers(args, n):
    svc = Service(args.binary, args.nofile)
    rows = [("at rest", fmt(svc.status()))]
    socks = []
    try:
        for _ in range(n):
            s = connect(rcvbuf=4096)
            s.sendall(b"GET /index HTTP/1.1\r\nHost: x\r\n\r\n")
            socks.append(s)
        during = svc.settle(30)
        rows += [(f"{n} slow readers", fmt(during)),
                 ("", f"{closed_by_peer(socks)} closed by the service; {svc.room_lines()}"),
                 ("fresh POST /test", timed(POST))]
    finally:
        for s in socks:
            s.close()
    after_leaving(svc, rows)
    svc.stop()
    report(f"readers: {n} slow readers of GET /index, then they leave", rows)


def flood_large(args, n, certs):
    endpoint = TokenEndpoint(certs)
    reply = json_reply({"access_token": "t" * (15 * MiB)})
    endpoint.reply = lambda rec: reply
    svc = Service(args.binary, args.nofile, exchange_env(endpoint.url(), certs.ca))
    rows = [("at rest", fmt(svc.status()))]
    socks = []
    try:
        for _ in range(n):
            s = connect(rcvbuf=64 * 1024, timeout=120)
            s.sendall(b"GET /oauth/redirect?code=large HTTP/1.1\r\nHost: x\r\n\r\n")
            socks.append(s)
        deadline = time.monotonic() + 120
        while len(endpoint.requests) < n and time.monotonic() < deadline:
            time.sleep(0.1)
        during = svc.settle(120)
        rows += [(f"{n} large replies unread", fmt(during) + f" ({len(endpoint.requests)} asked)"),
                 ("fresh POST /test", timed(POST))]
        statuses = collections.Counter()
        for s in socks:
            try:
                code, length = read_reply(s)
                statuses[code] += 1
            except (OSError, ConnectionError) as e:
                statuses[e.__class__.__name__] += 1
        rows.append(("callers got", ", ".join(f"{v}x {k}" for k, v in sorted(statuses.items(), key=str))))
        rows.append(("read", fmt(svc.status())))
    finally:
        for s in socks:
            s.close()
    after_leaving(svc, rows)
    svc.stop()
    endpoint.close()
    report(f"large: {n} callers of 15 MiB token replies, read late", rows)


def flood_announced(args, n):
    svc = Service(args.binary, args.nofile)
    rows = [("at rest", fmt(svc.status()))]
    socks = []
    try:
        for _ in range(n):
            s = connect()
            s.sendall(post_head(10 * MiB) + b"a=bc")
            socks.append(s)
        time.sleep(1)
        rows.append((f"{n} announced bodies", fmt(svc.status())))
        honest = b"GET /index HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 500_000 + b"\r\n\r\n"
        rows.append(("GET /index, 500 KB head", timed(honest, timeout=30)))
        rows.append(("fresh POST /test", timed(POST)))
        rows.append(("", f"{closed_by_peer(socks)} idle closed by the service; {svc.room_lines()}"))
    finally:
        for s in socks:
            s.close()
    after_leaving(svc, rows)
    svc.stop()
    report(f"announced: {n} clients announcing 10 MiB bodies, then an honest 500 KB head", rows)


def flood_codes(args, n, certs):
    endpoint = HoldingEndpoint(certs)
    svc = Service(args.binary, args.nofile, exchange_env(endpoint.url(), certs.ca))
    timed(b"GET /oauth/redirect?code=answer HTTP/1.1\r\nHost: x\r\n\r\n", timeout=10)
    time.sleep(0.5)
    rows = [("at rest", fmt(svc.status()))]
    request = b"GET /oauth/redirect?code=" + b"c" * MiB + b" HTTP/1.1\r\nHost: x\r\n\r\n"
    socks = []
    try:
        for _ in range(n):
            s = connect()
            s.setblocking(False)
            socks.append(s)
        unsent = send_all_nonblocking(socks, [request] * n, limit=30)
        deadline, last = time.monotonic() + 60, -1
        while endpoint.held != last and time.monotonic() < deadline:
            last = endpoint.held
            time.sleep(1)
        during = svc.settle(30)
        answered = n - sum(1 for s in socks if not _has_data(s))
        rows += [(f"{n} exchanges, 1 MiB codes", fmt(during)),
                 ("", f"{endpoint.held} held at the endpoint; {answered} callers answered already; "
                      f"{unsent / MiB:.0f} MiB not sent"),
                 ("fresh POST /test", timed(POST))]
        endpoint.release()
        statuses = collections.Counter()
        for s in socks:
            s.setblocking(True)
            s.settimeout(30)
            try:
                statuses[read_reply(s)[0]] += 1
            except (OSError, ConnectionError) as e:
                statuses[e.__class__.__name__] += 1
        rows.append(("callers got", ", ".join(f"{v}x {k}" for k, v in sorted(statuses.items(), key=str))))
    finally:
        for s in socks:
            s.close()
    after_leaving(svc, rows)
    svc.stop()
    endpoint.close()
    report(f"codes: {n} exchanges with 1 MiB codes, endpoint never answers", rows)


def _has_data(s):
    try:
        s.setblocking(False)
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def flood_console(args, n):
    svc = Service(args.binary, args.nofile, pipes=True)
    rows = [("at rest", fmt(svc.status()))]
    answered = [0] * 8
    stop = threading.Event()
    stalled = threading.Event()
    batch = POST * 100

    def worker(i):
        try:
            with connect(timeout=3) as s:
                while not stop.is_set():
                    s.sendall(batch)
                    seen, tail = 0, b""
                    while seen < 100:
                        data = s.recv(1 << 20)
                        if not data:
                            raise ConnectionError("closed")
                        seen += (tail + data).count(b"HTTP/1.1 200 ")
                        tail = data[-12:]
                    answered[i] += 100
        except (OSError, ConnectionError):
            stalled.set()

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(8)]
    start = time.monotonic()
    for t in threads:
        t.start()
    while sum(answered) < n and not stalled.is_set() and time.monotonic() - start < 120:
        time.sleep(0.01)
    reached = sum(answered)
    took = time.monotonic() - start
    rate = "-"
    if not stalled.is_set():
        t0, a0 = time.monotonic(), sum(answered)
        time.sleep(2)
        rate = f"{(sum(answered) - a0) / (time.monotonic() - t0):.0f}/s"
    else:
        time.sleep(2)
    stop.set()
    rows += [(f"load to {n}", f"{reached} answered in {took:.1f} s"
              + ("; then a connection stalled 3 s" if stalled.is_set() else "")),
             ("rate after that", rate if rate != "-" else f"0/s ({sum(answered) - reached} more in 2 s)"),
             ("fresh POST /test", timed(POST)),
             ("fresh GET /index", timed(b"GET /index HTTP/1.1\r\nHost: x\r\n\r\n")),
             ("in all", f"{sum(answered)} answered in {time.monotonic() - start:.1f} s"),
             ("during", fmt(svc.status()))]
    for t in threads:
        t.join(5)
    svc.stop()
    report(f"console: standard output and error on pipes nobody reads, {n} POST /test", rows)


def flood_leave(args, n, certs):
    endpoint = HoldingEndpoint(certs)
    svc = Service(args.binary, args.nofile, exchange_env(endpoint.url(), certs.ca))
    timed(b"GET /oauth/redirect?code=answer HTTP/1.1\r\nHost: x\r\n\r\n", timeout=10)
    time.sleep(0.5)
    rows = [("at rest", fmt(svc.status()))]
    socks = []
    for _ in range(n):
        s = connect()
        s.sendall(b"GET /oauth/redirect?code=held HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
    deadline = time.monotonic() + 60
    while endpoint.held < n and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    rows.append((f"{n} pending", fmt(svc.status()) + f" ({endpoint.held} held)"))
    for s in socks:
        s.close()
    after_leaving(svc, rows)
    rows.append(("exchange after", timed(b"GET /oauth/redirect?code=answer HTTP/1.1\r\nHost: x\r\n\r\n")))
    svc.stop()
    endpoint.close()
    report(f"leave: {n} callers leave while their exchanges are pending", rows)


def paced(n, make, batch=500, pause=0.2):
    """`n` sockets from `make()`, `batch` at a time with `pause` s between; failures counted."""
    socks, failed = [], 0
    for first in range(0, n, batch):
        for _ in range(min(batch, n - first)):
            try:
                socks.append(make())
            except OSError:
                failed += 1
        time.sleep(pause)
    return socks, failed


def fresh_posts(rows, since, moments=(1, 5)):
    for at in moments:
        time.sleep(max(0.0, since + at - time.monotonic()))
        rows.append((f"fresh POST /test +{at} s", timed(POST, timeout=3)))


def flood_nonreaders(args, n):
    svc = Service(args.binary, 1024)
    rows = [("at rest", fmt(svc.status()))]

    def non_reader():
        s = connect(rcvbuf=2048)
        s.sendall(b"GET /index HTTP/1.1\r\nHost: x\r\n\r\n")
        return s

    socks, failed = paced(n, non_reader)
    try:
        fresh_posts(rows, time.monotonic())
        rows += [("during", fmt(svc.status())),
                 ("", f"{failed} connects failed; {closed_by_peer(socks)} closed by the service; "
                      f"{svc.room_lines()}")]
    finally:
        for s in socks:
            s.close()
    after_leaving(svc, rows)
    svc.stop()
    report(f"nonreaders: {n} clients at RLIMIT_NOFILE 1024 each sending GET /index at once and never "
           f"reading (SO_RCVBUF 2 KiB), 500 at a time 0.2 s apart", rows)


def flood_trickle(args, n):
    svc = Service(args.binary, args.nofile)
    rows = [("at rest", fmt(svc.status()))]
    head = b"GET /index HTTP/1.1\r\nHost: x\r\nX-Pad: "
    head += b"p" * (60_000 - len(head))
    socks = []
    stop = threading.Event()

    def trickle():
        while not stop.wait(0.5):
            for s in socks:
                try:
                    s.send(b"p")
                except OSError:
                    pass

    try:
        for _ in range(n):
            s = connect()
            s.setblocking(False)
            socks.append(s)
        unsent = send_all_nonblocking(socks, [head] * len(socks), limit=60)
        sent = time.monotonic()
        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()
        for at in (5, 30):
            time.sleep(max(0.0, sent + at - time.monotonic()))
            rows += [(f"+{at} s", fmt(svc.status())),
                     ("  fresh POST /test", timed(POST)),
                     ("  fresh GET /index", timed(b"GET /index HTTP/1.1\r\nHost: x\r\n\r\n")),
                     ("", f"{unsent / MiB:.0f} MiB not sent; {closed_by_peer(socks)} closed by the "
                          f"service; {svc.room_lines()}")]
        stop.set()
        trickler.join(10)
    finally:
        stop.set()
        for s in socks:
            s.close()
    after_leaving(svc, rows)
    svc.stop()
    report(f"trickle: {n} heads of 60 KB, then one byte every 500 ms on each", rows)


def flood_pending(args, n, certs):
    endpoint = HoldingEndpoint(certs)
    svc = Service(args.binary, 1024, exchange_env(endpoint.url(), certs.ca))
    timed(b"GET /oauth/redirect?code=answer HTTP/1.1\r\nHost: x\r\n\r\n", timeout=10)
    rows = [("at rest", fmt(svc.status()))]

    def caller():
        s = connect()
        s.sendall(b"GET /oauth/redirect?code=held HTTP/1.1\r\nHost: x\r\n\r\n")
        return s

    socks, failed = paced(n, caller)
    try:
        fresh_posts(rows, time.monotonic())
        rows += [("during", fmt(svc.status()) + f"; {endpoint.held} held at the endpoint"),
                 ("", f"{failed} connects failed; {closed_by_peer(socks)} closed or answered; "
                      f"{svc.room_lines()}")]
    finally:
        for s in socks:
            s.close()
    after_leaving(svc, rows)
    svc.stop()
    endpoint.close()
    report(f"pending: {n} GET /oauth/redirect at RLIMIT_NOFILE 1024, token endpoint never answers, "
           f"500 at a time 0.2 s apart", rows)


FLOODS = {"heads": 15000, "readers": 3000, "large": 100, "announced": 110, "codes": 263,
          "console": 100_000, "leave": 200, "nonreaders": 1100, "trickle": 16_500, "pending": 1100}


def main():
    if os.environ.get("BOUNDS_IN_NS") != "1":
        os.execvp("unshare", ["unshare", "-n", "env", "BOUNDS_IN_NS=1", sys.executable,
                              str(pathlib.Path(__file__).resolve()), *sys.argv[1:]])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?",
                    default=os.environ.get("OAUTH_VOQ_BIN", str(ROOT / "build" / "oauth-voq")))
    ap.add_argument("--floods", default=",".join(FLOODS))
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--nofile", type=int, default=65536, help="at most the hard limit")
    args = ap.parse_args()
    args.binary = str(pathlib.Path(args.binary).resolve())
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    args.nofile = min(args.nofile, hard)   # raising the hard limit needs CAP_SYS_RESOURCE
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"# {args.binary}, RLIMIT_NOFILE {args.nofile}, {time.strftime('%H:%M:%S UTC', time.gmtime())}, "
          f"load average {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as t:
        certs = Certificates(pathlib.Path(t))
        for name in args.floods.split(","):
            n = max(1, int(FLOODS[name] * args.scale))
            fn = globals()[f"flood_{name}"]
            if name in ("large", "codes", "leave", "pending"):
                fn(args, n, certs)
            else:
                fn(args, n)


if __name__ == "__main__":
    main()

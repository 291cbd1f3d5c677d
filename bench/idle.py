"""Holds many idle keep-alive connections open on a server, then times fresh requests.

Each connection first carries one request and its reply, so what is held is a connection that
has served a request and now waits for the next. Prints one line:
  IDLE held=N closed=C rest_kb=S rss_kb=R hwm_kb=H fresh_p50_ms=.. fresh_max_ms=..
where rss/hwm are summed over the server's processes (--pids) while the connections are held
(rest: before, with none held, once a request was served),
and `closed` counts held connections the server had closed by the end.
"""
import argparse
import selectors
import socket
import statistics
import time


def content_length(head):
    """The Content-Length of a reply head (status line and fields, without the blank line)."""
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return length


def read_reply(sock, buf=b""):
    """Reads one reply with a Content-Length from a blocking socket; returns the leftover bytes."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the reply")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = content_length(head)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        rest += chunk
    return head.split(b" ", 2)[1], rest[length:]


def memory_kb(pids):
    rss = hwm = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm += int(line.split()[1])
    return rss, hwm


def open_batch(addr, request, count):
    """Opens `count` connections at once and runs one request on each."""
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(addr)
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE, [b""])
    pending = len(socks)
    deadline = time.monotonic() + 30
    while pending:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{pending} connections got no reply")
        for key, events in sel.select(1):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                s.sendall(request)
                sel.modify(s, selectors.EVENT_READ, key.data)
                continue
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("a connection was closed before its reply")
            key.data[0] += chunk
            buf = key.data[0]
            if b"\r\n\r\n" in buf:
                head, rest = buf.split(b"\r\n\r\n", 1)
                if len(rest) >= content_length(head):
                    sel.unregister(s)
                    pending -= 1
    sel.close()
    return socks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--connections", type=int, default=10000)
    ap.add_argument("--pids", required=True, help="comma-separated server process ids")
    ap.add_argument("--fresh", type=int, default=30)
    ap.add_argument("--body", required=True, help="url-encoded form body of POST /test")
    ap.add_argument("--hold", type=float, default=2.5,
                    help="seconds the connections are held before the memory is read")
    args = ap.parse_args()
    addr = ("127.0.0.1", args.port)
    pids = [int(p) for p in args.pids.split(",")]
    body = args.body.encode()
    request = (b"POST /test HTTP/1.1\r\nHost: bench\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

    # The server at rest, once it has served a request: what the idle connections add is counted
    # from here.
    for s in open_batch(addr, request, 1):
        s.close()
    time.sleep(0.5)
    rest, _ = memory_kb(pids)

    held = []
    while len(held) < args.connections:
        held += open_batch(addr, request, min(1000, args.connections - len(held)))
    # Let the server settle: no reply in flight, and the buffers of connections idle for a second
    # given back (the service looks for them once a second).
    time.sleep(args.hold)
    rss, hwm = memory_kb(pids)

    times = []
    for _ in range(args.fresh):
        start = time.perf_counter()
        with socket.create_connection(addr) as s:
            s.sendall(request)
            status, _ = read_reply(s)
        times.append((time.perf_counter() - start) * 1000)
        if status != b"200":
            raise RuntimeError(f"fresh request got {status!r}")
        time.sleep(0.02)

    # A held connection that the server closed reads as end of stream.
    sel = selectors.DefaultSelector()
    for s in held:
        sel.register(s, selectors.EVENT_READ)
    closed = len(sel.select(0.2))
    sel.close()
    for s in held:
        s.close()
    print(f"IDLE held={len(held)} closed={closed} rest_kb={rest} rss_kb={rss} hwm_kb={hwm} "
          f"fresh_p50_ms={statistics.median(times):.3f} fresh_max_ms={max(times):.3f}", flush=True)


if __name__ == "__main__":
    main()

"""Room made fairly: when descriptors, the connection ceiling or the memory budget run short, the
connections that give back least for what they hold are closed first. Clients that stop reading,
trickle or flood then lock out no new client and cut off no honest one; and a caller that leaves
while its exchange is pending is seen leaving however much it pipelined behind it."""
import json
import os
import pathlib
import resource
import socket
import threading
import time

import pytest

from common import INDEX_REQUEST, MiB, descriptors, exchange_settings, post_head, session
from conftest import BASE, PORT
from rawhttp import Connection
from test_bounds import callers_that_leave_take_their_exchanges
from test_hostile import check_token, mint, raise_own_file_limit, start  # noqa: F401 (start: the fixture)
from token_endpoint import HoldingEndpoint

CLIENT_SECRET = "Rm7Kd2Pq9Wx4Zs1N"


def file_limit(n):
    """A preexec that gives the service `n` descriptors."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


def non_reader():
    """A client that sends GET /index as soon as it is connected and never reads: the page's reply
    cannot fit in its small receive buffer and ours. None when the connection is refused."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", PORT))
        s.sendall(INDEX_REQUEST)
    except OSError:
        s.close()
        return None
    return s


def held_caller():
    """A caller whose code exchange the token endpoint holds; None when refused."""
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    except OSError:
        return None
    try:
        s.sendall(b"GET /oauth/redirect?code=held HTTP/1.1\r\nHost: x\r\n\r\n")
    except OSError:
        s.close()
        return None
    return s


def paced(count, make=non_reader, batch=500, pause=0.2):
    """`count` clients from `make`, `batch` at a time with `pause` s between: each round of
    room-making then finds the newest already sending, not silent."""
    socks = []
    for first in range(0, count, batch):
        socks += filter(None, (make() for _ in range(min(batch, count - first))))
        time.sleep(pause)
    return socks


def no_one_locked_out(svc, socks):
    """A fresh POST /test is answered within 3 s, 1 s and 5 s after `socks` flooded in."""
    flood_end = time.monotonic()
    try:
        for at in (1, 5):
            sleep_until(flood_end + at)
            minted_within(svc, 3, f"at-{at}-s")
    finally:
        for s in socks:
            s.close()


def minted_within(svc, seconds, sub):
    """POST /test on a fresh connection, answered with its token within `seconds`."""
    begun = time.monotonic()
    mint(svc, sub=sub, http=session())
    took = time.monotonic() - begun
    print(f"fresh POST /test ({sub}) answered in {took:.3f} s")
    assert took < seconds, f"{sub}: {took:.1f} s"


@pytest.fixture(params=["kernel-send-buffers", "small-send-buffers"])
def send_buffers(request):
    """The kernel's send buffers as they are, which on loopback grow to take a whole page a client
    never reads, or capped at 64 KiB, so that the page waits in the service's own queue."""
    if request.param == "small-send-buffers":
        setting = pathlib.Path("/proc/sys/net/ipv4/tcp_wmem")
        if [name for _, name in socket.if_nameindex()] != ["lo"]:
            pytest.skip("changes the network namespace's TCP settings: run in a private one")
        kept = setting.read_text()
        try:
            setting.write_text("4096 16384 65536")
        except OSError as e:
            pytest.skip(f"cannot set {setting}: {e}")
        yield
        setting.write_text(kept)
    else:
        yield


def test_clients_that_stop_reading_lock_no_one_out(start, send_buffers):
    raise_own_file_limit()
    svc = start(preexec=file_limit(1024))
    no_one_locked_out(svc, paced(1100))


def test_exchanges_a_token_endpoint_holds_lock_no_one_out(start, certs):
    # Each takes two descriptors and waits for ever: past the others, the longest held give way.
    endpoint = HoldingEndpoint(certs)
    try:
        raise_own_file_limit()
        svc = start(env=exchange_settings(endpoint.url(), certs.ca, CLIENT_SECRET), preexec=file_limit(1024))
        svc.remember_secret(CLIENT_SECRET)
        no_one_locked_out(svc, paced(1100, held_caller))
    finally:
        endpoint.close()


def test_an_upload_beside_non_readers_and_newcomers_completes(start):
    raise_own_file_limit()
    svc = start(preexec=file_limit(1024))
    socks = paced(950)
    newcomers = []
    arriving = threading.Event()

    def arrive():
        # 50 new connections a second, each silent.
        while not arriving.wait(0.02):
            try:
                newcomers.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
            except OSError:
                pass

    arrivals = threading.Thread(target=arrive, daemon=True)
    arrivals.start()
    secret = os.urandom(9).hex()
    svc.remember_secret(secret)
    prefix = f"sub=upload&secret={secret}&pad=".encode()
    body = prefix + b"u" * (4 * MiB - len(prefix))
    piece = 8192
    try:
        with Connection(timeout=30) as upload:
            begun = time.monotonic()
            upload.send(post_head(len(body)))
            try:
                for at in range(0, len(body), piece):
                    upload.send(body[at:at + piece])   # 8 KiB every 10 ms: about 800 KB/s
                    time.sleep(0.01)
                reply = upload.read_reply()
            except (OSError, EOFError) as e:
                pytest.fail(f"the upload was cut off {time.monotonic() - begun:.2f} s in: {e!r}")
            print(f"4 MiB upload at 8 KiB / 10 ms answered after {time.monotonic() - begun:.1f} s "
                  f"beside {len(socks)} non-readers and {len(newcomers)} newcomers")
            assert reply.status == 200, reply.status_line
            token = json.loads(reply.body)
            svc.remember_secret(token)
            check_token(token, secret, "upload", entreprise="", partner="")
    finally:
        arriving.set()
        arrivals.join(10)
        for s in socks + newcomers:
            s.close()


def own_file_limit_at_least(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(n, hard), max(n, hard)))
    except (ValueError, OSError):
        if hard < n:
            pytest.skip(f"needs {n} descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def test_trickling_heads_hold_no_room_from_small_requests(start):
    tricklers = 16_500
    own_file_limit_at_least(tricklers + 1000)
    # The service's own limit: its ceiling (an eighth kept back) stays above the tricklers.
    svc = start(preexec=file_limit(20_000))
    head = b"GET /index HTTP/1.1\r\nHost: x\r\nX-Pad: "
    head += b"p" * (60_000 - len(head))   # no end of line: the head never ends
    socks = []
    try:
        for _ in range(tricklers):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            s.setblocking(False)
            socks.append(s)
        left = {i: memoryview(head) for i in range(len(socks))}
        deadline = time.monotonic() + 60
        while left and time.monotonic() < deadline:
            for i in list(left):
                try:
                    n = socks[i].send(left[i])
                except BlockingIOError:
                    continue
                except OSError:   # answered 503 and closed
                    del left[i]
                    continue
                left[i] = left[i][n:]
                if not left[i]:
                    del left[i]
        sent = time.monotonic()
        stop = threading.Event()

        def trickle():
            # One byte every 500 ms on each connection.
            while not stop.wait(0.5):
                for s in socks:
                    try:
                        s.send(b"p")
                    except OSError:
                        pass

        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()
        try:
            sleep_until(sent + 5)
            minted_within(svc, 3, "beside-tricklers")
            r = session().get(f"{BASE}/index", timeout=10)
            assert r.status_code == 200 and "Varnok" in r.text, r.status_code
        finally:
            stop.set()
            trickler.join(10)
        err = svc.stderr()
        print(f"{err.count(b'to make room')} rounds of room-making")
    finally:
        for s in socks:
            s.close()


@pytest.mark.parametrize("leave", ["close", "reset"])
def test_callers_that_pipelined_past_the_read_ahead_are_seen_leaving(make_service, certs, leave):
    # 70 KB of requests behind each exchange: more than the service reads ahead (64 KiB).
    behind = INDEX_REQUEST * (70_000 // len(INDEX_REQUEST) + 1)
    callers_that_leave_take_their_exchanges(
        make_service, certs, 300, b"GET /oauth/redirect?code=held HTTP/1.1\r\nHost: x\r\n\r\n" + behind, leave)

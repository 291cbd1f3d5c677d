"""Two builds of the service side by side: what one speed device buys.

  bench/devices.py WITH_BIN WITHOUT_BIN [--path /test|/index] [--requests N] [--rounds R]
                   [--seconds S] [--skip-callgrind] [--skip-wrk] [--syscalls [--pad B]] [--allocations]
                   [--idle N]

Both figures come from the same inputs for both binaries:
- instructions per request: the binary runs under callgrind; after start-up and a warm-up of 100
  requests the counters are zeroed (callgrind_control -z), N requests follow on 4 keep-alive
  connections (one at a time on each), and the counters are dumped (callgrind_control -d). The
  dump's total (all threads) divided by N is the figure.
- requests per second: wrk -t4 -c64 (--connections N: -cN, at most 4 threads; --threads T: -tT,
  as make bench's -t8 above one connection) for S seconds
  against a fresh server on cores of its own, wrk on the others (the cores this process may use,
  split as bench.py splits them: 4 for the server on 8 or more), both at nice -10 so that other
  jobs on the machine disturb less, after 1 s of warm-up load; R rounds, the order alternating
  per round (A B, B A, ...) so that the machine's drift falls on both alike. The figure is the median of the per-round ratios without/with, with
  the range. Beside it, the server's CPU time (user + system, /proc/PID/stat) per request over
  the same run: on a busy machine it moves less than req/s, since time the server spends
  waiting for a core does not count.
- with --cycles: the server's user-space and kernel cycles per request over the same runs (perf
  stat -e cycles:u,cycles:k, where the machine has the counters): unlike req/s, time spent
  waiting for a core or for the client does not count, so small changes show through the noise.
- with --syscalls: the server's system calls per request under strace -f -c (the count for
  100 + N requests less that for 100, over N), optionally with --pad BYTES more POST body.
- with --allocations: the server's calls to the heap's allocation functions per request under
  heaptrack (the count for 100 + N requests less that for 100, over N).
- with --idle N: each binary's RSS while it holds N idle keep-alive connections (bench/idle.py),
  for devices that trade memory as well.

Runs itself in a network namespace of its own (loopback only) where the machine allows it.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import bench

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 8080
POST_BODY = "sub=alice%40example.com&id_entreprise=4242&voqPartnerId=partner-17&secret=bench-secret"
# The cores this process may use, split as bench.py splits them: on 8 or more the server gets 4
# and the client the rest; on a small machine fewer, or all of them shared.
SERVER_CORES, CLIENT_CORES = (bench.core_list(c) for c in bench.split_cores())
TICK = os.sysconf("SC_CLK_TCK")


def log(text):
    print(text, file=sys.stderr, flush=True)


# The page served as template/jwt.html; --page names another (our own: template/jwt.html).
PAGE = None


def workdir():
    """A directory with the benchmark page (or --page) as template/jwt.html; the store goes there too."""
    d = tempfile.mkdtemp(prefix="devices-")
    os.makedirs(os.path.join(d, "template"))
    page = PAGE or os.path.join(HERE, "..", "..", "shared", "bench", "index-small.html")
    if not os.path.exists(page):
        page = os.path.join(HERE, "index-small.html")
    shutil.copy(page, os.path.join(d, "template", "jwt.html"))
    return d


def server_env():
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.pop("BENCH_POST_BODY", None)
    return env


def wait_port(proc, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with status {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listening on port 8080")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# ---- A bounded load ---------------------------------------------------------------------------

def request_bytes(path, pad=0):
    """The request of a load; `pad` bytes more of POST body in a field the handler ignores."""
    if path == "/test":
        body = POST_BODY + (f"&pad={'x' * pad}" if pad else "")
        return (f"POST /test HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
                f"\r\n{body}").encode()
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n".encode()


def read_reply(sock, pending):
    """One reply (by Content-Length or in chunks, without trailers) from sock; returns what followed it."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before a reply")
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"unexpected reply: {head[:80]!r}")

    def at_least(data, n):
        while len(data) < n:
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed inside a reply")
            data += chunk
        return data

    found = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    if found:
        length = int(found.group(1))
        return at_least(rest, length)[length:]
    if not re.search(rb"(?i)\r\ntransfer-encoding: *chunked", head):
        raise RuntimeError(f"reply without a length: {head[:200]!r}")
    # Chunks (a large page): size line, data, CRLF, until the zero-size chunk and its CRLF.
    while True:
        while b"\r\n" not in rest:
            rest = at_least(rest, len(rest) + 1)
        line, rest = rest.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        rest = at_least(rest, size + 2)
        rest = rest[size + 2:]
        if size == 0:
            return rest


def bounded_load(path, total, connections=4, pad=0):
    """`total` requests spread over `connections` keep-alive connections, one at a time on each."""
    data = request_bytes(path, pad)
    errors = []

    def one(count):
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=120) as s:
                pending = b""
                for _ in range(count):
                    s.sendall(data)
                    pending = read_reply(s, pending)
        except Exception as e:  # reported below
            errors.append(e)

    share = [total // connections + (1 if i < total % connections else 0) for i in range(connections)]
    threads = [threading.Thread(target=one, args=(n,)) for n in share]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


# ---- Instructions per request -----------------------------------------------------------------

def callgrind_total(out_file):
    total = 0
    with open(out_file) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = max(total, int(line.split()[1]))
    return total


def instructions_per_request(binary, path, requests):
    d = workdir()
    out = os.path.join(d, "callgrind.out")
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}.%p", binary],
                            cwd=d, env=server_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(proc, 120)
        # Warm-up on more connections than there are loops, so that every loop has made what it
        # keeps (GET /index: each loop parses the page once, some 140 M instructions) before counting.
        bounded_load(path, 100, connections=16)
        subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True, capture_output=True)
        bounded_load(path, requests)
        subprocess.run(["callgrind_control", "-d", "measured", str(proc.pid)], check=True, capture_output=True)
    finally:
        stop(proc)
    dumps = [f for f in os.listdir(d) if f.startswith("callgrind.out") and "measured" in open(os.path.join(d, f)).read(4096)]
    if len(dumps) != 1:
        raise RuntimeError(f"expected one dump of the measured requests, found {dumps}")
    total = callgrind_total(os.path.join(d, dumps[0]))
    shutil.rmtree(d, ignore_errors=True)
    return total / requests


# ---- System calls per request ----------------------------------------------------------------

def syscalls_per_request(binary, path, requests, pad):
    """System calls of the server (all threads, strace -f -c) per request: the count of a run with
    100 + `requests` requests less that of a run with 100, divided by `requests`."""
    def total(count):
        d = workdir()
        out = os.path.join(d, "strace.txt")
        proc = subprocess.Popen(["strace", "-f", "-c", "-o", out, binary], cwd=d, env=server_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(proc, 30)
            bounded_load(path, count, pad=pad)
        finally:
            # End the server, not strace: strace then writes its count and exits with it.
            for child in subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True,
                                        text=True).stdout.split():
                os.kill(int(child), signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                stop(proc)
        text = open(out).read()
        shutil.rmtree(d, ignore_errors=True)
        calls = {}
        for line in text.splitlines():
            f = line.split()
            if len(f) >= 5 and f[-1] != "total" and f[3].isdigit():
                calls[f[-1]] = int(f[3])
        return calls

    base, full = total(100), total(100 + requests)
    return {name: (full.get(name, 0) - base.get(name, 0)) / requests for name in full
            if full.get(name, 0) != base.get(name, 0)}


# ---- Heap allocations per request -------------------------------------------------------------

def allocations_per_request(binary, path, requests):
    """Calls to the heap's allocation functions (heaptrack) per request: the count of a run with
    100 + `requests` requests less that of a run with 100, divided by `requests`."""
    def total(count):
        d = workdir()
        out = os.path.join(d, "heaptrack")
        proc = subprocess.Popen(["heaptrack", "-o", out, binary], cwd=d, env=server_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(proc, 60)
            bounded_load(path, count)
        finally:
            # End the server alone, not heaptrack's wrapper nor the wrapper's other children (the
            # pipeline that writes its data): the wrapper then finishes the data and exits.
            for child in subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True,
                                        text=True).stdout.split():
                if os.path.realpath(f"/proc/{child}/exe") == os.path.realpath(binary):
                    os.kill(int(child), signal.SIGTERM)
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                stop(proc)
        data = [f for f in os.listdir(d) if f.startswith("heaptrack")]
        text = subprocess.run(["heaptrack_print", "-f", os.path.join(d, data[0]), "-p", "0", "-a", "0",
                               "-T", "0", "-l", "0", "-n", "0"], capture_output=True, text=True).stdout
        shutil.rmtree(d, ignore_errors=True)
        return int(re.search(r"calls to allocation functions: (\d+)", text).group(1))

    return (total(100 + requests) - total(100)) / requests


# ---- Requests per second ----------------------------------------------------------------------

def cpu_seconds(pid):
    """User and system time of a process so far (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


CONNECTIONS = 64
THREADS = 0  # wrk's threads; 0: as many as the connections, 4 at most
CYCLES = False  # --cycles: also the server's user and kernel cycles per request (perf stat)


def req_per_second(binary, path, seconds):
    """Requests per second and the server's CPU microseconds per request, from a fresh server."""
    d = workdir()
    proc = subprocess.Popen(["nice", "-n", "-10", "taskset", "-c", SERVER_CORES, binary], cwd=d,
                            env=server_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(proc, 10)
        env = dict(os.environ)
        env.pop("BENCH_POST_BODY", None)
        if path == "/test":
            env["BENCH_POST_BODY"] = POST_BODY
        wrk = ["nice", "-n", "-10", "taskset", "-c", CLIENT_CORES, "wrk", f"-t{THREADS or min(4, CONNECTIONS)}", f"-c{CONNECTIONS}", "-s",
               os.path.join(HERE, "wrk.lua")]
        url = f"http://127.0.0.1:{PORT}{path}"
        subprocess.run(wrk + ["-d1s", url], env=env, check=True, capture_output=True)
        # nice runs the server in place (exec), so the process is the server itself.
        counter = None
        if CYCLES:
            counter = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "cycles:u,cycles:k", "-p", str(proc.pid)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        before = cpu_seconds(proc.pid)
        text = subprocess.run(wrk + [f"-d{seconds}s", url], env=env, check=True, capture_output=True,
                              text=True).stdout
        cpu = cpu_seconds(proc.pid) - before
        if counter:
            counter.send_signal(signal.SIGINT)
            counts = {}
            for line in counter.communicate(timeout=30)[1].splitlines():
                f = line.split(",")
                if len(f) > 2 and f[0].isdigit():
                    counts[f[2]] = int(f[0])
    finally:
        stop(proc)
        shutil.rmtree(d, ignore_errors=True)
    m = re.search(r"BENCH requests=(\d+) duration_us=(\d+) connect=(\d+) read=(\d+) write=(\d+) "
                  r"status=(\d+) timeout=(\d+)", text)
    if not m:
        raise RuntimeError(f"no figures from wrk: {text!r}")
    if sum(int(x) for x in m.groups()[2:]):
        raise RuntimeError(f"wrk saw errors: {m.group(0)}")
    requests = int(m.group(1))
    figures = (requests / (int(m.group(2)) / 1e6), cpu / requests * 1e6)
    if CYCLES:
        figures += (counts.get("cycles:u", 0) / requests, counts.get("cycles:k", 0) / requests)
    return figures


def measured(binary, path, seconds):
    """One run; a run that fails (wrk errors, a server that did not start) is tried once more."""
    try:
        return req_per_second(binary, path, seconds)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        log(f"  run failed ({e}); once more")
        return req_per_second(binary, path, seconds)


def idle_memory(binary, connections):
    """RSS in MB of a server holding `connections` idle keep-alive connections (bench/idle.py)."""
    d = workdir()
    proc = subprocess.Popen(["taskset", "-c", SERVER_CORES, binary], cwd=d, env=server_env(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(proc, 10)
        out = subprocess.run(["taskset", "-c", CLIENT_CORES, sys.executable, os.path.join(HERE, "idle.py"),
                              "--connections", str(connections), "--body", POST_BODY, "--pids", str(proc.pid)],
                             check=True, capture_output=True, text=True).stdout
    finally:
        stop(proc)
        shutil.rmtree(d, ignore_errors=True)
    return int(re.search(r"rss_kb=(\d+)", out).group(1)) / 1024


def main():
    p = argparse.ArgumentParser()
    p.add_argument("with_bin")
    p.add_argument("without_bin")
    p.add_argument("--path", default="/test")
    p.add_argument("--page", help="the page served as template/jwt.html (default: the benchmark page;"
                   " template/jwt.html: our own)")
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=int, default=4)
    p.add_argument("--connections", type=int, default=64, help="wrk's connections")
    p.add_argument("--threads", type=int, default=0, help="wrk's threads (default: 4 at most)")
    p.add_argument("--cycles", action="store_true", help="also user and kernel cycles per request (perf stat)")
    p.add_argument("--skip-callgrind", action="store_true")
    p.add_argument("--skip-wrk", action="store_true")
    p.add_argument("--syscalls", action="store_true", help="also system calls per request (strace)")
    p.add_argument("--pad", type=int, default=0, help="POST body bytes added for --syscalls")
    p.add_argument("--allocations", action="store_true", help="also heap allocations per request (heaptrack)")
    p.add_argument("--idle", type=int, default=0, help="also hold this many idle connections on each")
    a = p.parse_args()
    global CONNECTIONS, THREADS, CYCLES, PAGE
    CONNECTIONS = a.connections
    THREADS = a.threads
    CYCLES = a.cycles
    # A relative page is looked for here, then in the repository (devices-all's patch headers).
    if a.page:
        PAGE = os.path.abspath(a.page if os.path.exists(a.page) else os.path.join(HERE, "..", a.page))
    a.with_bin, a.without_bin = os.path.abspath(a.with_bin), os.path.abspath(a.without_bin)

    if not a.skip_callgrind:
        with_ir = instructions_per_request(a.with_bin, a.path, a.requests)
        without_ir = instructions_per_request(a.without_bin, a.path, a.requests)
        print(f"instructions/request {a.path}: with {with_ir:.0f}  without {without_ir:.0f}  "
              f"without/with {without_ir / with_ir:.4f}", flush=True)
    if a.syscalls:
        for name, binary in (("with", a.with_bin), ("without", a.without_bin)):
            calls = syscalls_per_request(binary, a.path, a.requests, a.pad)
            shown = "  ".join(f"{k} {v:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1]) if v >= 0.01)
            print(f"system calls/request {a.path} (body +{a.pad} bytes), {name}: "
                  f"{sum(calls.values()):.2f}  ({shown})", flush=True)
    if a.allocations:
        for name, binary in (("with", a.with_bin), ("without", a.without_bin)):
            print(f"heap allocations/request {a.path}, {name}: "
                  f"{allocations_per_request(binary, a.path, a.requests):.2f}", flush=True)
    if a.idle:
        resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
        for name, binary in (("with", a.with_bin), ("without", a.without_bin)):
            print(f"{a.idle} idle connections, {name}: RSS {idle_memory(binary, a.idle):.1f} MB", flush=True)
    if not a.skip_wrk:
        ratios, cpu_ratios, rows, cycles = [], [], [], {"user": [], "kernel": []}
        for r in range(a.rounds):
            order = [("with", a.with_bin), ("without", a.without_bin)]
            if r % 2:
                order.reverse()
            got = {name: measured(binary, a.path, a.seconds) for name, binary in order}
            ratios.append(got["without"][0] / got["with"][0])
            cpu_ratios.append(got["without"][1] / got["with"][1])
            rows.append(f"  round {r + 1}: req/s with {got['with'][0]:.0f}  without {got['without'][0]:.0f}  "
                        f"ratio {ratios[-1]:.3f};  server CPU us/request with {got['with'][1]:.2f}  "
                        f"without {got['without'][1]:.2f}  ratio {cpu_ratios[-1]:.3f}")
            if CYCLES:
                for i, kind in ((2, "user"), (3, "kernel")):
                    cycles[kind].append(got["without"][i] / got["with"][i])
                rows[-1] += (f";  cycles/request user {got['with'][2]:.0f} -> {got['without'][2]:.0f}, "
                             f"kernel {got['with'][3]:.0f} -> {got['without'][3]:.0f}")
            log(rows[-1])
        print("\n".join(rows))
        print(f"req/s {a.path} without/with: median {statistics.median(ratios):.3f}  "
              f"range {min(ratios):.3f}-{max(ratios):.3f}  ({a.rounds} rounds of {a.seconds} s)")
        print(f"server CPU/request {a.path} without/with: median {statistics.median(cpu_ratios):.3f}  "
              f"range {min(cpu_ratios):.3f}-{max(cpu_ratios):.3f}", flush=True)
        for kind, values in cycles.items():
            if values:
                print(f"server {kind} cycles/request {a.path} without/with: median {statistics.median(values):.3f}  "
                      f"range {min(values):.3f}-{max(values):.3f}", flush=True)

def in_own_network(script):
    """Runs `script` again in a network namespace of its own (loopback only), where the machine
    allows it; returns when it already runs in one, or cannot."""
    if not os.environ.get("DEVICES_IN_NETNS") and subprocess.run(["unshare", "-n", "true"]).returncode == 0:
        os.execvp("unshare", ["unshare", "-n", "env", "DEVICES_IN_NETNS=1", "bash", "-c",
                              'ip link set lo up && exec /usr/bin/python3 "$0" "$@"', os.path.abspath(script)]
                  + sys.argv[1:])


if __name__ == "__main__":
    in_own_network(__file__)
    main()

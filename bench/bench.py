"""The benchmark behind `make bench`: the service beside nginx, on loopback, in interleaved rounds.

Run through bench/run, which puts it in a network namespace of its own where it can, raises the
open-file limit and picks the binary. Settings from the environment:
  OAUTH_VOQ_BIN   the service binary (bench/run sets it)
  BENCH_SECONDS   length of each load run (10)
  BENCH_ROUNDS    interleaved rounds (3)
  BENCH_IDLE      idle connections to hold (10000)
"""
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
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BIN = os.environ.get("OAUTH_VOQ_BIN", os.path.join(ROOT, "build", "oauth-voq"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
IDLE = int(os.environ.get("BENCH_IDLE", "10000"))
WARMUP = 1

SERVICE_PORT = 8080  # fixed in the service
NGINX_PORT = 8081
TOKEN_PORT = 8443
POST_BODY = "sub=alice%40example.com&id_entreprise=4242&voqPartnerId=partner-17&secret=bench-secret"
HANGING = 50
TICK = os.sysconf("SC_CLK_TCK")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---- Cores ------------------------------------------------------------------------------------

def split_cores():
    """Server cores and client cores: the server gets 4 where at least 4 remain for the client,
    half the machine on 4 to 7 cores, one core on 2 or 3; the client gets the rest."""
    cores = sorted(os.sched_getaffinity(0))
    n = len(cores)
    if n >= 8:
        server = 4
    elif n >= 4:
        server = n // 2
    elif n >= 2:
        server = 1
    else:
        return cores, cores
    return cores[:server], cores[server:]


def core_list(cores):
    return ",".join(str(c) for c in cores)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return model


# ---- Processes --------------------------------------------------------------------------------

def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime: every thread's
        except FileNotFoundError:
            pass
    return total


def busy_ticks(cores):
    """Ticks the given cores spent on anything but idling, for every process."""
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu" and int(name[3:]) in cores:
                values = [int(v) for v in fields]
                total += sum(values) - values[3] - values[4]  # less idle and iowait
    return total


def peak_rss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def wait_port(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with status {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(f"nothing listening on port {port}")


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Server:
    """One server process tree, started fresh for each run so its peak memory is its own."""

    def __init__(self, kind, ctx, workdir=None, env=None):
        self.kind = kind
        self.ctx = ctx
        pin = ["taskset", "-c", core_list(ctx.server_cores)]
        if kind == "ours":
            self.port = SERVICE_PORT
            self.proc = subprocess.Popen(pin + [BIN], cwd=workdir or ctx.small_dir, env=env or ctx.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            self.port = NGINX_PORT
            self.proc = subprocess.Popen(pin + [NGINX, "-c", ctx.nginx_conf, "-p", ctx.nginx_dir,
                                                "-e", os.path.join(ctx.nginx_dir, "nginx-error.log")],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)
        self.pids = [self.proc.pid]
        if kind == "nginx":
            deadline = time.monotonic() + 5
            while len(children(self.proc.pid)) < len(ctx.server_cores) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.pids += children(self.proc.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---- Load -------------------------------------------------------------------------------------

def wrk_threads(connections, cores):
    """wrk gives each thread connections/threads connections: take the most threads, at most one
    per client core, that divide the connections evenly."""
    for t in range(min(len(cores), connections), 0, -1):
        if connections % t == 0:
            return t
    return 1


def run_wrk(ctx, port, path, connections, seconds, post):
    env = dict(os.environ)
    env.pop("BENCH_POST_BODY", None)
    if post:
        env["BENCH_POST_BODY"] = POST_BODY
    threads = wrk_threads(connections, ctx.client_cores)
    cmd = ["taskset", "-c", core_list(ctx.client_cores), "wrk", "-t", str(threads), "-c",
           str(connections), "-d", f"{seconds}s", "--timeout", "5s", "-s",
           os.path.join(HERE, "wrk.lua"), f"http://127.0.0.1:{port}{path}"]
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    m = re.search(r"^BENCH (.*)$", out, re.M)
    if p.returncode != 0 or not m:
        raise RuntimeError(f"wrk failed:\n{out}")
    r = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    r["threads"] = threads
    r["wrk_cpu_s"] = usage.ru_utime + usage.ru_stime
    return r


def load_run(ctx, test, kind, rnd):
    """One measured run: a fresh server, a warm-up, then the load; returns the figures."""
    extra = None
    workdir = ctx.real_dir if test["page"] == "real" else ctx.small_dir
    server = Server(kind, ctx, workdir=workdir)
    try:
        if test.get("hanging"):
            extra = subprocess.Popen(
                ["taskset", "-c", core_list(ctx.client_cores), sys.executable,
                 os.path.join(HERE, "hang_token.py"), "--port", str(TOKEN_PORT), "--cert", ctx.cert,
                 "--key", ctx.key, "--exchanges", str(HANGING)],
                stdout=subprocess.PIPE, text=True)
            line = extra.stdout.readline().strip()
            if line != f"hung {HANGING}":
                raise RuntimeError(f"the hanging exchanges did not start: {line!r}")
        # nginx answers its fixed reply on any path, but serves the page only on its own.
        path = test["path"] if kind == "ours" or test.get("nginx_only") else "/"
        run_wrk(ctx, server.port, path, test["connections"], WARMUP, test["post"])
        before, busy_before = cpu_ticks(server.pids), busy_ticks(ctx.server_cores)
        r = run_wrk(ctx, server.port, path, test["connections"], SECONDS, test["post"])
        r["srv_cpu_s"] = (cpu_ticks(server.pids) - before) / TICK
        # Whatever else ran on the server's cores meanwhile: other people's work on a shared machine.
        r["other_cpu_s"] = max(0, busy_ticks(ctx.server_cores) - busy_before) / TICK - r["srv_cpu_s"]
        r["hwm_kb"] = peak_rss_kb(server.pids)
        if extra:
            extra.send_signal(signal.SIGTERM)
            tail = extra.stdout.read().strip()
            extra.wait(10)
            m = re.search(r"answered (\d+) held (\d+)", tail)
            if not m or m.group(1) != "0" or m.group(2) != str(HANGING):
                raise RuntimeError(f"the hanging exchanges did not all stay hung: {tail!r}")
    finally:
        if extra and extra.poll() is None:
            extra.kill()
            extra.wait()
        server.stop()
    secs = r["duration_us"] / 1e6
    r["rps"] = r["requests"] / secs
    r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    r["srv_cores"] = r["srv_cpu_s"] / secs
    r["wrk_cores"] = r["wrk_cpu_s"] / secs
    r["other_cores"] = max(0.0, r["other_cpu_s"] / secs)
    log(f"  round {rnd} {kind:5} {test['name']:<34} {r['rps']:>9.0f} req/s"
        f"  p50 {r['p50_us'] / 1000:.2f} ms  p99 {r['p99_us'] / 1000:.2f} ms  errors {r['errors']}"
        f"  server {r['srv_cores']:.1f} cores  wrk {r['wrk_cores']:.1f} cores ({r['threads']} threads)"
        f"  others on server cores {r['other_cores']:.1f}")
    return r


def hold_idle(ctx, server, *options):
    """bench/idle.py's figures for ctx.idle connections held on `server` (each after one POST /test),
    with `options` passed on to it."""
    out = subprocess.run(
        ["taskset", "-c", core_list(ctx.client_cores), sys.executable, os.path.join(HERE, "idle.py"),
         "--port", str(server.port), "--connections", str(ctx.idle), "--body", POST_BODY,
         "--pids", ",".join(str(p) for p in server.pids), *options],
        check=True, capture_output=True, text=True).stdout
    m = re.search(r"^IDLE (.*)$", out, re.M)
    return {k: float(v) for k, v in (kv.split("=") for kv in m.group(1).split())}


def idle_run(ctx, kind):
    server = Server(kind, ctx)
    try:
        r = hold_idle(ctx, server)
    finally:
        server.stop()
    log(f"  {kind:5} {int(r['held'])} idle connections: RSS {r['rss_kb'] / 1024:.1f} MB"
        f" (peak {r['hwm_kb'] / 1024:.1f} MB), fresh request p50 {r['fresh_p50_ms']:.2f} ms"
        f" max {r['fresh_max_ms']:.2f} ms, closed {int(r['closed'])}")
    return r


def startup_run(ctx, kind, runs=7):
    if kind == "ours":
        port, cmd, cwd = SERVICE_PORT, [BIN], ctx.small_dir
    else:
        port, cwd = NGINX_PORT, ctx.nginx_dir
        cmd = [NGINX, "-c", ctx.nginx_conf, "-p", ctx.nginx_dir,
               "-e", os.path.join(ctx.nginx_dir, "nginx-error.log")]
    out = subprocess.run(
        ["taskset", "-c", core_list(ctx.client_cores), ctx.startup, str(port),
         core_list(ctx.server_cores), str(runs), "--"] + cmd,
        cwd=cwd, env=ctx.env, check=True, capture_output=True, text=True).stdout
    starts = [int(v) / 1000 for v in re.findall(r"connect_us=(\d+)", out)]
    replies = [int(v) / 1000 for v in re.findall(r"reply_us=(\d+)", out)]
    r = {"median_ms": statistics.median(starts), "max_ms": max(starts),
         "reply_median_ms": statistics.median(replies), "runs": len(starts), "starts": starts}
    log(f"  {kind:5} start-up to listening: median {r['median_ms']:.1f} ms, max {r['max_ms']:.1f} ms"
        f" (first reply: median {r['reply_median_ms']:.1f} ms) over {r['runs']} starts")
    return r


# ---- Set-up -----------------------------------------------------------------------------------

class Context:
    pass


def prepare():
    ctx = Context()
    ctx.server_cores, ctx.client_cores = split_cores()
    ctx.tmp = tempfile.mkdtemp(prefix="oauth-voq-bench.")
    # The client holds as many descriptors as the server: both live under this limit.
    files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    ctx.idle = min(IDLE, files - 512) if files != resource.RLIM_INFINITY else IDLE
    if ctx.idle < IDLE:
        log(f"bench: the open-file limit ({files}) allows only {ctx.idle} idle connections")

    # Working directories: one with the shared benchmark page as template/jwt.html, one with ours.
    small = os.path.join(ROOT, "..", "shared", "bench", "index-small.html")
    if not os.path.exists(small):
        small = os.path.join(HERE, "index-small.html")
    ctx.small_dir = os.path.join(ctx.tmp, "small")
    ctx.real_dir = os.path.join(ctx.tmp, "real")
    for d, page in ((ctx.small_dir, small), (ctx.real_dir, os.path.join(ROOT, "template", "jwt.html"))):
        os.makedirs(os.path.join(d, "template"))
        shutil.copy(page, os.path.join(d, "template", "jwt.html"))
    ctx.small_page = small

    # A throwaway certificate for the hanging token endpoint.
    ctx.cert = os.path.join(ctx.tmp, "token-cert.pem")
    ctx.key = os.path.join(ctx.tmp, "token-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1", "-keyout", ctx.key, "-out", ctx.cert],
                   check=True, capture_output=True)

    ctx.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    ctx.env.update({
        "OAUTH_CLIENT_ID": "bench-client",
        "OAUTH_CLIENT_SECRET": "bench-client-secret",
        "OAUTH_TOKEN_URL": f"https://127.0.0.1:{TOKEN_PORT}/token",
        "SSL_CERT_FILE": ctx.cert,
    })

    ctx.startup = os.path.join(ctx.tmp, "startup")
    subprocess.run(["cc", "-O2", "-o", ctx.startup, os.path.join(HERE, "startup.c")], check=True)

    # The reply nginx gives: one of our token replies, byte for byte as long.
    server = Server("ours", ctx)
    try:
        req = urllib.request.Request(f"http://127.0.0.1:{SERVICE_PORT}/test", data=POST_BODY.encode(),
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(req, timeout=5) as reply:
            token_reply = reply.read().decode()
        with urllib.request.urlopen(f"http://127.0.0.1:{SERVICE_PORT}/index", timeout=5) as reply:
            if b"Varnok" not in reply.read():
                raise RuntimeError("GET /index does not render the page")
    finally:
        server.stop()
    # Our own page as the service renders it, for nginx to serve as a file.
    server = Server("ours", ctx, workdir=ctx.real_dir)
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{SERVICE_PORT}/index", timeout=5) as reply:
            rendered_page = reply.read()
    finally:
        server.stop()
    if not re.fullmatch(r'"[\w-]+\.[\w-]+\.[\w-]+"\n', token_reply):
        raise RuntimeError(f"POST /test gave no token: {token_reply!r}")
    ctx.token_reply_len = len(token_reply)

    ctx.nginx_dir = os.path.join(ctx.tmp, "nginx")
    os.makedirs(os.path.join(ctx.nginx_dir, "static"))
    with open(os.path.join(ctx.nginx_dir, "static", "page.html"), "wb") as f:
        f.write(rendered_page)
    # nginx's workers read it as the user they run as, who may not be the one running this.
    for d in (ctx.tmp, ctx.nginx_dir, os.path.join(ctx.nginx_dir, "static")):
        os.chmod(d, 0o755)
    os.chmod(os.path.join(ctx.nginx_dir, "static", "page.html"), 0o644)
    with open(os.path.join(HERE, "nginx.conf.in")) as f:
        conf = f.read()
    # Every worker can take all the idle connections: nothing says how they spread.
    conns = max(1024, IDLE + 1024)
    conf = conf.replace("@CONNECTIONS@", str(conns)).replace("@FILES@", str(2 * conns + 64))
    conf = (conf.replace("@WORKERS@", str(len(ctx.server_cores))).replace("@DIR@", ctx.nginx_dir)
            .replace("@PORT@", str(NGINX_PORT)).replace("@BODY@", token_reply.replace("\n", "\\n")))
    ctx.nginx_conf = os.path.join(ctx.nginx_dir, "nginx.conf")
    with open(ctx.nginx_conf, "w") as f:
        f.write(conf)
    server = Server("nginx", ctx)
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{NGINX_PORT}/", timeout=5) as reply:
            if reply.read().decode() != token_reply:
                raise RuntimeError("nginx does not give the token reply")
        with urllib.request.urlopen(f"http://127.0.0.1:{NGINX_PORT}/page.html", timeout=5) as reply:
            if reply.read() != rendered_page:
                raise RuntimeError("nginx does not give the rendered page")
    finally:
        server.stop()
    return ctx


# ---- The table --------------------------------------------------------------------------------

TESTS = [
    {"name": "POST /test, 1 connection", "path": "/test", "post": True, "connections": 1, "page": "small",
     "ref": "POST /test, 1 connection"},
    {"name": "POST /test, 64 connections", "path": "/test", "post": True, "connections": 64, "page": "small",
     "ref": "POST /test, 64 connections"},
    {"name": "POST /test, 64 conn. + 50 hanging", "path": "/test", "post": True, "connections": 64,
     "page": "small", "hanging": True, "ours_only": True, "ref": "POST /test, 64 connections"},
    {"name": "POST /test, 512 connections", "path": "/test", "post": True, "connections": 512,
     "page": "small", "ref": "POST /test, 512 connections"},
    {"name": "GET /index, 64 conn., bench page", "path": "/index", "post": False, "connections": 64,
     "page": "small", "ref": "GET, 64 connections", "ours_only": True},
    {"name": "GET /index, 64 conn., our page", "path": "/index", "post": False, "connections": 64,
     "page": "real", "ref": "GET our page as a file, 64 conn.", "ours_only": True},
    {"name": "GET our page as a file, 64 conn.", "path": "/page.html", "post": False, "connections": 64,
     "page": "small", "nginx_only": True},
    {"name": "GET, 64 connections", "path": "/", "post": False, "connections": 64, "page": "small",
     "nginx_only": True},
]


PLAIN_64 = next(t for t in TESTS if t["name"] == "POST /test, 64 connections")


def summarize(runs):
    return {
        "rps": statistics.median(r["rps"] for r in runs),
        "p50": statistics.median(r["p50_us"] for r in runs) / 1000,
        "p99": statistics.median(r["p99_us"] for r in runs) / 1000,
        "errors": sum(r["errors"] for r in runs),
        "hwm": max(r["hwm_kb"] for r in runs) / 1024,
        "srv": statistics.median(r["srv_cores"] for r in runs),
        "wrk": statistics.median(r["wrk_cores"] for r in runs),
        "other": max(r["other_cores"] for r in runs),
        "threads": runs[0]["threads"],
        "rounds": len(runs),
    }


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit(f"bench: no service binary at {BIN}")
    for port in (SERVICE_PORT, NGINX_PORT, TOKEN_PORT):
        if not port_free(port):
            sys.exit(f"bench: port {port} is in use")
    started = time.monotonic()
    # On a shared machine, other people's background jobs then take less from the runs; nginx and
    # the service get the same priority.
    try:
        os.nice(-10)
    except PermissionError:
        pass
    ctx = prepare()
    log(f"bench: {len(os.sched_getaffinity(0))} cores ({machine()}); server on cores "
        f"{core_list(ctx.server_cores)}, load client on {core_list(ctx.client_cores)}; "
        f"{ROUNDS} rounds of {SECONDS} s runs; nice {os.nice(0)}; load average {load_average()}; "
        f"work files in {ctx.tmp}")

    # The run with hanging exchanges comes right after the plain run it is compared with: the
    # machine's own speed drifts over minutes, not over seconds.
    schedule = []
    for test in TESTS:
        for kind in ("ours", "nginx"):
            if (kind == "nginx" and test.get("ours_only")) or (kind == "ours" and test.get("nginx_only")):
                continue
            if test.get("hanging"):
                schedule.insert(schedule.index((PLAIN_64, "ours")) + 1, (test, kind))
            else:
                schedule.append((test, kind))
    results, idle_runs, start_runs = {}, {}, {}
    for rnd in range(1, ROUNDS + 1):
        for test, kind in schedule:
            results.setdefault((test["name"], kind), []).append(load_run(ctx, test, kind, rnd))
        for kind in ("ours", "nginx"):
            idle_runs.setdefault(kind, []).append(idle_run(ctx, kind))
        for kind in ("ours", "nginx"):
            start_runs.setdefault(kind, []).append(startup_run(ctx, kind))
    idle = {kind: {"held": min(r["held"] for r in runs), "closed": sum(r["closed"] for r in runs),
                   "per_conn_kb": max((r["rss_kb"] - r["rest_kb"]) / r["held"] for r in runs),
                   "rss_kb": max(r["rss_kb"] for r in runs), "hwm_kb": max(r["hwm_kb"] for r in runs),
                   "fresh_p50_ms": statistics.median(r["fresh_p50_ms"] for r in runs),
                   "fresh_max_ms": max(r["fresh_max_ms"] for r in runs)}
            for kind, runs in idle_runs.items()}
    start = {kind: {"median_ms": statistics.median(v for r in runs for v in r["starts"]),
                    "max_ms": max(v for r in runs for v in r["starts"]),
                    "runs": sum(len(r["starts"]) for r in runs)}
             for kind, runs in start_runs.items()}

    rows = []
    header = ["test", "server", "req/s", "p50 ms", "p99 ms", "errors", "peak RSS MB", "server CPU",
              "wrk CPU", "others", "req/s ÷ ref", "p99 ÷ ref"]
    sums = {key: summarize(runs) for key, runs in results.items()}
    nserver, nclient = len(ctx.server_cores), len(ctx.client_cores)
    for test in TESTS:
        for kind in ("ours", "nginx"):
            key = (test["name"], kind)
            if key not in sums:
                continue
            s = sums[key]
            ref = sums.get((test.get("ref", test["name"]), "nginx"))
            rows.append([test["name"], kind, f"{s['rps']:.0f}", f"{s['p50']:.2f}", f"{s['p99']:.2f}",
                         str(s["errors"]), f"{s['hwm']:.1f}", f"{s['srv']:.1f}/{nserver}",
                         f"{s['wrk']:.1f}/{nclient} ({s['threads']}t)", f"{s['other']:.1f}",
                         f"{s['rps'] / ref['rps']:.2f}" if ref else "",
                         f"{s['p99'] / ref['p99']:.2f}" if ref else ""])
    for kind in ("ours", "nginx"):
        i = idle[kind]
        rows.append([f"{int(i['held'])} idle conn., fresh request", kind, "", f"{i['fresh_p50_ms']:.2f}",
                     f"{i['fresh_max_ms']:.2f} max", f"{int(i['closed'])} closed",
                     f"{i['rss_kb'] / 1024:.1f} (peak {i['hwm_kb'] / 1024:.1f})",
                     f"{i['per_conn_kb']:.2f} KiB/conn.", "", "", "",
                     f"RSS {i['rss_kb'] / idle['nginx']['rss_kb']:.2f}"])
    for kind in ("ours", "nginx"):
        s = start[kind]
        rows.append([f"start-up to listening ({s['runs']} starts)", kind, "", f"{s['median_ms']:.1f}",
                     f"{s['max_ms']:.1f} max", "", "", "", "", "", "",
                     f"{s['median_ms'] / start['nginx']['median_ms']:.2f}"])

    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print()
    print("Medians over rounds; errors summed; peak RSS and others (CPU that other processes took on "
          "the server's cores) the largest. ref: nginx with the same method and connections.")

    def get(name, kind="ours"):
        return sums[(name, kind)]
    c64, c512 = get("POST /test, 64 connections"), get("POST /test, 512 connections")
    n64, n512 = get("POST /test, 64 connections", "nginx"), get("POST /test, 512 connections", "nginx")
    hung = get("POST /test, 64 conn. + 50 hanging")
    page, nget = get("GET /index, 64 conn., bench page"), get("GET, 64 connections", "nginx")
    c1, n1 = get("POST /test, 1 connection"), get("POST /test, 1 connection", "nginx")
    real, nfile = get("GET /index, 64 conn., our page"), get("GET our page as a file, 64 conn.", "nginx")
    # Isolation per round: each hanging run against the plain run of the same round.
    plain_runs = results[("POST /test, 64 connections", "ours")]
    hung_runs = results[("POST /test, 64 conn. + 50 hanging", "ours")]
    isolation = statistics.median(h["rps"] / p["rps"] for h, p in zip(hung_runs, plain_runs))
    targets = [
        ("POST /test 1 conn.: req/s >= 1.0 x nginx", c1["rps"] / n1["rps"], c1["rps"] >= n1["rps"]),
        ("POST /test 1 conn.: p99 <= 1.5 x nginx", c1["p99"] / n1["p99"], c1["p99"] <= 1.5 * n1["p99"]),
        ("POST /test 64 conn.: req/s >= 0.9 x nginx", c64["rps"] / n64["rps"],
         c64["rps"] >= 0.9 * n64["rps"]),
        ("POST /test 64 conn.: p99 <= 1.5 x nginx", c64["p99"] / n64["p99"],
         c64["p99"] <= 1.5 * n64["p99"]),
        ("POST /test 512 conn.: no errors", c512["errors"], c512["errors"] == 0),
        ("POST /test 512 conn.: req/s >= 1.0 x nginx", c512["rps"] / n512["rps"],
         c512["rps"] >= n512["rps"]),
        ("POST /test 512 conn.: p99 <= 1.5 x nginx", c512["p99"] / n512["p99"],
         c512["p99"] <= 1.5 * n512["p99"]),
        ("GET /index 64 conn., our page: req/s >= 0.95 x nginx serving it as a file",
         real["rps"] / nfile["rps"], real["rps"] >= 0.95 * nfile["rps"]),
        (f"{int(idle['ours']['held'])} idle conn.: under 1.5 KiB each", idle["ours"]["per_conn_kb"],
         idle["ours"]["per_conn_kb"] < 1.5),
        ("GET /index 64 conn., bench page: req/s >= 0.5 x nginx", page["rps"] / nget["rps"],
         page["rps"] >= 0.5 * nget["rps"]),
        (f"{int(idle['ours']['held'])} idle conn.: RSS <= 80 MB", idle["ours"]["rss_kb"] / 1024,
         idle["ours"]["rss_kb"] <= 80 * 1024 and idle["ours"]["closed"] == 0),
        ("idle conn.: fresh request < 5 ms (median; the slowest is in the table)",
         idle["ours"]["fresh_p50_ms"], idle["ours"]["fresh_p50_ms"] < 5),
        ("isolation: req/s with hanging >= 0.9 x without", isolation, isolation >= 0.9),
        ("start-up to listening < 20 ms (median)", start["ours"]["median_ms"],
         start["ours"]["median_ms"] < 20),
    ]
    print()
    for name, value, ok in targets:
        print(f"  {'met ' if ok else 'MISS'}  {name}: {value:.2f}")
    print()
    print(f"bench: {len(os.sched_getaffinity(0))} cores ({machine()}), server on cores "
          f"{core_list(ctx.server_cores)}, load client on {core_list(ctx.client_cores)}; "
          f"{ROUNDS} rounds of {SECONDS} s; load average at the end {load_average()}; "
          f"{time.monotonic() - started:.0f} s in all; per-round figures on stderr")
    if hung["errors"]:
        print(f"bench: {hung['errors']} errors with hanging exchanges")
    shutil.rmtree(ctx.tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

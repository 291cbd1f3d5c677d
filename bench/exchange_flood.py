"""What pending code exchanges cost the service, and how the rest is served beside them.

Starts the service (BINARY, in a scratch directory, on port 8080) against a local HTTPS token
endpoint that holds every request but those with code=answer, once with SSL_CERT_FILE naming only
the endpoint's CA and once with the system's bundle plus that CA. Each run: at rest (after one
exchange and a connection to each event loop), then with EXCHANGES pending, it reports threads,
descriptors and resident memory; beside them the worst and median POST /test latency over
--probes requests and the time of an exchange that the endpoint answers; then the time until
every pending exchange has its 502 once the endpoint closes their connections, and the
descriptors left afterwards.

    bench/exchange_flood.py [--binary build/oauth-voq] [--exchanges 2000] [--probes 200]
                            [--trust ca|bundle|both]

Run it inside a private network namespace (port 8080), e.g.
    unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 bench/exchange_flood.py'
"""
import argparse
import asyncio
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))
from token_endpoint import Certificates, HoldingEndpoint  # noqa: E402  (the tests' own endpoint)
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def make_certificates(d):
    """The test CA and server certificate, and the system's bundle with that CA added."""
    certs = Certificates(d)
    (d / "bundle.pem").write_bytes(pathlib.Path(SYSTEM_BUNDLE).read_bytes() + certs.ca.read_bytes())
    return certs


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return {"threads": int(fields["Threads"][0]), "rss_kib": int(fields["VmRSS"][0]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def timed_get(path, method="GET", data=None):
    start = time.perf_counter()
    req = urllib.request.Request(f"http://127.0.0.1:8080{path}", data=data, method=method)
    with urllib.request.urlopen(req, timeout=60) as r:
        r.read()
    return time.perf_counter() - start


def wait_listening(proc):
    import socket
    for _ in range(1000):
        if proc.poll() is not None:
            sys.exit(f"service exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", 8080), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.01)
    sys.exit("service did not start listening")


async def hold_exchanges(n):
    conns = []
    for _ in range(n):
        reader, writer = await asyncio.open_connection("127.0.0.1", 8080)
        writer.write(b"GET /oauth/redirect?code=held HTTP/1.1\r\nHost: bench\r\n\r\n")
        conns.append((reader, writer))
    return conns


async def collect_replies(conns):
    async def one(reader, writer):
        line = await reader.readline()
        writer.close()
        return line
    return await asyncio.gather(*(one(r, w) for r, w in conns))


def run(args, trust_label, ca_file, certs):
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="exchange-flood-"))
    shutil.copytree(ROOT / "template", workdir / "template")
    endpoint = HoldingEndpoint(certs)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update({"OAUTH_CLIENT_ID": "bench-client-abcd", "OAUTH_CLIENT_SECRET": "BenchSecret12345",
                "OAUTH_TOKEN_URL": f"https://127.0.0.1:{endpoint.port}/auth/v1/oauth2.0/accessToken",
                "SSL_CERT_FILE": str(ca_file)})
    env.pop("SSL_CERT_DIR", None)
    proc = subprocess.Popen([str(pathlib.Path(args.binary).resolve())], cwd=workdir, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    loop = asyncio.new_event_loop()
    try:
        wait_listening(proc)
        idle_exchange = min(timed_get("/oauth/redirect?code=answer") for _ in range(5))
        for _ in range(2 * len(os.sched_getaffinity(proc.pid))):
            timed_get("/index")
        time.sleep(0.5)
        rest = proc_status(proc.pid)

        start = time.perf_counter()
        conns = loop.run_until_complete(hold_exchanges(args.exchanges))
        while endpoint.held < args.exchanges:
            if time.perf_counter() - start > 120:
                sys.exit(f"only {endpoint.held} of {args.exchanges} exchanges reached the endpoint")
            time.sleep(0.05)
        all_held = time.perf_counter() - start
        time.sleep(1)
        pending = proc_status(proc.pid)

        body = b"sub=s&id_entreprise=e&voqPartnerId=p&secret=x"
        latencies = [timed_get("/test", "POST", body) for _ in range(args.probes)]
        answered = min(timed_get("/oauth/redirect?code=answer") for _ in range(5))

        start = time.perf_counter()
        endpoint.release()
        lines = loop.run_until_complete(collect_replies(conns))
        all_502 = time.perf_counter() - start
        bad = sum(1 for line in lines if not line.startswith(b"HTTP/1.1 502 "))
        time.sleep(1)
        after = proc_status(proc.pid)

        n = args.exchanges
        print(f"## {trust_label}: {n} exchanges pending")
        print(f"  held after           {all_held:.2f} s")
        print(f"  threads              {rest['threads']} at rest, {pending['threads']} pending "
              f"(+{pending['threads'] - rest['threads']})")
        print(f"  descriptors          {rest['fds']} at rest, {pending['fds']} pending "
              f"({(pending['fds'] - rest['fds']) / n:.2f} per exchange), {after['fds']} after")
        print(f"  resident memory      {rest['rss_kib'] / 1024:.1f} MiB at rest, "
              f"{pending['rss_kib'] / 1024:.1f} MiB pending "
              f"({(pending['rss_kib'] - rest['rss_kib']) / n:.1f} KiB per exchange), "
              f"{after['rss_kib'] / 1024:.1f} MiB after")
        print(f"  POST /test beside    worst {max(latencies) * 1000:.1f} ms, median "
              f"{statistics.median(latencies) * 1000:.2f} ms over {len(latencies)}")
        print(f"  answered exchange    {answered * 1000:.1f} ms beside them, "
              f"{idle_exchange * 1000:.1f} ms idle (best of 5)")
        print(f"  all 502 after        {all_502:.2f} s once released; {bad} other replies")
        sys.stdout.flush()
    finally:
        proc.kill()
        proc.wait()
        endpoint.close()
        loop.close()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(ROOT / "build" / "oauth-voq"))
    ap.add_argument("--exchanges", type=int, default=2000)
    ap.add_argument("--probes", type=int, default=200)
    ap.add_argument("--trust", choices=["ca", "bundle", "both"], default="both")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as t:
        d = pathlib.Path(t)
        certs = make_certificates(d)
        if args.trust in ("ca", "both"):
            run(args, "SSL_CERT_FILE: the test CA alone", certs.ca, certs)
        if args.trust in ("bundle", "both"):
            run(args, "SSL_CERT_FILE: the system bundle plus the test CA", d / "bundle.pem", certs)


if __name__ == "__main__":
    main()

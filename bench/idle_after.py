"""Idle connections as a long-running service holds them: on the process that has just carried load.

For each binary and round, one server process takes wrk's POST /test at 64 and at 512 connections
and a GET /index run (our page), then bench/idle.py holds N connections that made one POST /test
each; besides, a fresh process holds them with nothing before (the figure of `make bench`).
Per connection = (RSS while held - RSS just before the idle connections) / N; the absolute RSS is
given too. Run through bench/run so that it gets a network namespace and the open-file limit:

  BENCH_MAIN=idle_after.py bench/run [--rounds 3] [--seconds 8] [--hold 6] BIN [BIN...]

Rounds interleave the binaries; every run's line goes to stderr, the medians and ranges to stdout.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

import bench


def context(idle):
    ctx = bench.Context()
    ctx.server_cores, ctx.client_cores = bench.split_cores()
    ctx.tmp = tempfile.mkdtemp(prefix="oauth-voq-idle.")
    ctx.real_dir = os.path.join(ctx.tmp, "real")
    ctx.small_dir = ctx.real_dir
    os.makedirs(os.path.join(ctx.real_dir, "template"))
    shutil.copy(os.path.join(bench.ROOT, "template", "jwt.html"),
                os.path.join(ctx.real_dir, "template", "jwt.html"))
    ctx.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    ctx.env.update({"OAUTH_CLIENT_ID": "bench-client", "OAUTH_CLIENT_SECRET": "bench-client-secret",
                    "OAUTH_TOKEN_URL": f"https://127.0.0.1:{bench.TOKEN_PORT}/token"})
    ctx.idle = idle
    return ctx


def status_kb(pids, field):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    total += int(line.split()[1])
    return total


def one_run(ctx, binary, after_load, seconds, hold):
    bench.BIN = binary
    server = bench.Server("ours", ctx, workdir=ctx.real_dir)
    loads = []
    try:
        if after_load:
            for path, conns, post in (("/test", 64, True), ("/test", 512, True), ("/index", 64, False)):
                r = bench.run_wrk(ctx, server.port, path, conns, seconds, post)
                errors = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
                loads.append(f"{path} {conns}c {r['requests'] / (r['duration_us'] / 1e6):.0f} req/s"
                             f" ({errors} errors)")
        loaded_kb = status_kb(server.pids, "VmRSS")
        r = bench.hold_idle(ctx, server, "--hold", str(hold), "--fresh", "5")
    finally:
        server.stop()
    r["loaded_kb"] = loaded_kb
    r["per_conn_kib"] = (r["rss_kb"] - r["rest_kb"]) / r["held"]
    bench.log(f"  {os.path.basename(binary)} {'after load' if after_load else 'fresh':10}"
              f" RSS after load {loaded_kb / 1024:.1f} MB, before idle {r['rest_kb'] / 1024:.1f} MB,"
              f" held {int(r['held'])} {r['rss_kb'] / 1024:.1f} MB (peak {r['hwm_kb'] / 1024:.1f} MB),"
              f" {r['per_conn_kib']:.3f} KiB/conn., closed {int(r['closed'])}"
              + (f"; {'; '.join(loads)}" if loads else ""))
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=8, help="length of each wrk run")
    ap.add_argument("--hold", type=float, default=6.0, help="seconds the idle connections are held")
    ap.add_argument("--connections", type=int, default=10000)
    args = ap.parse_args()
    if not bench.port_free(bench.SERVICE_PORT):
        sys.exit(f"idle_after: port {bench.SERVICE_PORT} is in use")
    ctx = context(args.connections)
    bench.log(f"idle_after: server on cores {bench.core_list(ctx.server_cores)}, clients on "
              f"{bench.core_list(ctx.client_cores)}; load average {bench.load_average()}")
    runs = {}
    try:
        for _ in range(args.rounds):
            for binary in args.binaries:
                for after_load in (True, False):
                    runs.setdefault((binary, after_load), []).append(
                        one_run(ctx, binary, after_load, args.seconds, args.hold))
    finally:
        shutil.rmtree(ctx.tmp, ignore_errors=True)
    print("| binary | case | KiB per idle conn. (median, range) | RSS held MB | RSS before MB | closed |")
    print("|---|---|---|---|---|---|")
    for (binary, after_load), rs in runs.items():
        per = [r["per_conn_kib"] for r in rs]
        print(f"| {os.path.basename(binary)} | {'same process after load' if after_load else 'fresh process'}"
              f" | {statistics.median(per):.3f} ({min(per):.3f}-{max(per):.3f})"
              f" | {statistics.median(r['rss_kb'] for r in rs) / 1024:.1f}"
              f" | {statistics.median(r['rest_kb'] for r in rs) / 1024:.1f}"
              f" | {sum(int(r['closed']) for r in rs)} |")


if __name__ == "__main__":
    main()

"""The GET /index rows of the benchmark alone, in interleaved rounds, beside nginx's GET, nginx
serving our rendered page as a file, and,
when OAUTH_VOQ_BIN_BEFORE names an earlier build of the service, beside that build with the same
pages.

Run through bench/run with BENCH_MAIN=index.py (same namespace, limits and settings as the whole
benchmark: OAUTH_VOQ_BIN, BENCH_SECONDS, BENCH_ROUNDS).
"""
import os
import statistics
import sys
import time

import bench

BEFORE = os.environ.get("OAUTH_VOQ_BIN_BEFORE", "")

PAGES = [t for t in bench.TESTS if t["path"] == "/index"]
NGINX_GET = next(t for t in bench.TESTS if t["name"] == "GET, 64 connections")
NGINX_FILE = next(t for t in bench.TESTS if t["name"] == "GET our page as a file, 64 conn.")


def run(ctx, test, kind, rnd, binary):
    bench.BIN = binary
    return bench.load_run(ctx, test, kind, rnd)


def main():
    for port in (bench.SERVICE_PORT, bench.NGINX_PORT):
        if not bench.port_free(port):
            sys.exit(f"bench: port {port} is in use")
    started = time.monotonic()
    try:
        os.nice(-10)
    except PermissionError:
        pass
    ours = bench.BIN
    ctx = bench.prepare()
    bench.log(f"bench: {len(os.sched_getaffinity(0))} cores ({bench.machine()}); server on cores "
              f"{bench.core_list(ctx.server_cores)}, load client on {bench.core_list(ctx.client_cores)};"
              f" {bench.ROUNDS} rounds of {bench.SECONDS} s runs; load average {bench.load_average()}")
    schedule = [(t["name"], t, "ours", ours) for t in PAGES]
    if BEFORE:
        schedule += [(t["name"] + " (before)", dict(t, name=t["name"] + " (before)"), "ours", BEFORE)
                     for t in PAGES]
    schedule.append((NGINX_GET["name"], NGINX_GET, "nginx", ours))
    schedule.append((NGINX_FILE["name"], NGINX_FILE, "nginx", ours))
    results = {}
    for rnd in range(1, bench.ROUNDS + 1):
        for label, test, kind, binary in schedule:
            results.setdefault(label, []).append(run(ctx, test, kind, rnd, binary))
    bench.BIN = ours

    sums = {label: bench.summarize(runs) for label, runs in results.items()}
    nginx = sums[NGINX_GET["name"]]
    # On a shared machine other processes take turns on the server's cores; the server's own CPU
    # time per request moves less with them than the rate does.
    cpu_us = {label: statistics.median(r["srv_cpu_s"] / r["requests"] * 1e6 for r in runs)
              for label, runs in results.items()}
    print("| test | req/s | p50 ms | p99 ms | errors | peak RSS MB | server CPU | server CPU µs/req"
          " | others | req/s ÷ nginx GET |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for label, s in sums.items():
        print(f"| {label} | {s['rps']:.0f} | {s['p50']:.2f} | {s['p99']:.2f} | {s['errors']} | {s['hwm']:.1f} |"
              f" {s['srv']:.1f}/{len(ctx.server_cores)} | {cpu_us[label]:.1f} | {s['other']:.1f} |"
              f" {s['rps'] / nginx['rps']:.2f} |")
    print()
    bench_page, real_page = (sums[t["name"]] for t in PAGES)
    print(f"  {'met ' if bench_page['rps'] >= 0.5 * nginx['rps'] else 'MISS'}  GET /index, bench page:"
          f" req/s >= 0.5 x nginx: {bench_page['rps'] / nginx['rps']:.2f}")
    as_file = sums[NGINX_FILE["name"]]
    file_ratios = [o["rps"] / f["rps"] for o, f in zip(results[PAGES[1]["name"]], results[NGINX_FILE["name"]])]
    print(f"  {'met ' if real_page['rps'] >= as_file['rps'] else 'MISS'}  GET /index, our page: req/s >= 1.0 x"
          f" nginx serving it as a file: {real_page['rps'] / as_file['rps']:.2f} (per round"
          f" {', '.join(f'{r:.2f}' for r in file_ratios)}); server CPU per request ours / nginx:"
          f" {cpu_us[PAGES[1]['name']] / cpu_us[NGINX_FILE['name']]:.2f}")
    if BEFORE:
        before = sums[PAGES[1]["name"] + " (before)"]
        print(f"  {'met ' if real_page['rps'] >= 10 * before['rps'] else 'MISS'}  GET /index, our page:"
              f" req/s >= 10 x before: {real_page['rps'] / before['rps']:.2f}")
        ratios = [n["rps"] / b["rps"] for n, b in zip(results[PAGES[1]["name"]],
                                                         results[PAGES[1]["name"] + " (before)"])]
        print(f"  our page, per round: {', '.join(f'{r:.1f}' for r in ratios)}"
              f" (median {statistics.median(ratios):.1f}); server CPU per request:"
              f" {cpu_us[PAGES[1]['name'] + ' (before)'] / cpu_us[PAGES[1]['name']]:.1f} x less")
    print()
    print(f"bench: {bench.ROUNDS} rounds of {bench.SECONDS} s; load average at the end {bench.load_average()};"
          f" {time.monotonic() - started:.0f} s in all; per-round figures on stderr")


if __name__ == "__main__":
    main()

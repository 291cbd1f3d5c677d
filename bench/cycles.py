"""Where each POST /test's CPU goes, beside nginx's: user-space and kernel cycles per request.

  python3 bench/cycles.py BIN [BIN ...] [--rounds R] [--seconds S] [--connections C]

For each round, every binary and then nginx (bench/nginx.conf.in, a reply as long as a token's)
serve wrk -t4 -cC on the cores the process may use, split as bench.py splits them (the server
on 4 of them, fewer on a small machine), at nice -10, after 1 s of warm-up; perf stat counts
the server's cycles in user space and in the kernel and its user-space instructions over the S
seconds measured (all of nginx's processes for nginx). Each line is one run; the last lines give
the medians. Unlike req/s, time spent waiting for a core or for the client does not count, so the
figures move less with what else runs on the machine. Needs nginx; runs itself in a network
namespace of its own (loopback only) where the machine allows it.

Cycles need perf with hardware counters (`perf stat -e cycles true` says whether the machine has
them). Where it has none (a guest without a virtual PMU), each line gives instead the user and
system CPU time per request, in microseconds, that the kernel accounts to the server's processes
(/proc/PID/stat, clock ticks of 1/SC_CLK_TCK s): the same split, coarser, and not in cycles.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import time

import devices

HERE = os.path.dirname(os.path.abspath(__file__))
NGINX = "/usr/sbin/nginx"


def start_nginx(d):
    conf = open(os.path.join(HERE, "nginx.conf.in")).read()
    workers = str(len(devices.SERVER_CORES.split(",")))
    for key, value in (("WORKERS", workers), ("FILES", "4096"), ("DIR", d), ("PORT", str(devices.PORT)),
                       ("CONNECTIONS", "2048"), ("BODY", "x" * 552)):
        conf = conf.replace(f"@{key}@", value)
    for sub in ("static", "body", "proxy"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    path = os.path.join(d, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    return subprocess.Popen(["nice", "-n", "-10", "taskset", "-c", devices.SERVER_CORES, NGINX, "-c", path,
                             "-p", d], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def pids_of(proc):
    children = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split()
    return ",".join([str(proc.pid)] + children)


def have_counters():
    out = subprocess.run(["perf", "stat", "-x", ",", "-e", "cycles:u", "true"], capture_output=True, text=True)
    return out.returncode == 0 and "<not supported>" not in out.stderr and "cycles" in out.stderr


def cpu_times(pids):
    """User and system CPU seconds so far of the processes `pids` (comma-separated)."""
    user = system = 0.0
    for pid in pids.split(","):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        user += int(fields[11]) / devices.TICK
        system += int(fields[12]) / devices.TICK
    return user, system


def one_run(binary, seconds, connections, counters):
    """(req/s, user, kernel, user instructions per request) of one fresh server: cycles with
    `counters`, else CPU microseconds and no instructions (0)."""
    d = devices.workdir()
    if binary == "nginx":
        proc = start_nginx(d)
    else:
        proc = subprocess.Popen(["nice", "-n", "-10", "taskset", "-c", devices.SERVER_CORES, binary], cwd=d,
                                env=devices.server_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        devices.wait_port(proc, 10)
        time.sleep(0.2)  # nginx's workers start after its port is open
        env = dict(os.environ, BENCH_POST_BODY=devices.POST_BODY)
        wrk = ["nice", "-n", "-10", "taskset", "-c", devices.CLIENT_CORES, "wrk", f"-t{min(4, connections)}",
               f"-c{connections}", "-s", os.path.join(HERE, "wrk.lua"), f"http://127.0.0.1:{devices.PORT}/test"]
        subprocess.run(wrk + ["-d1s"], env=env, check=True, capture_output=True)
        out = os.path.join(d, "perf.txt")
        pids = pids_of(proc)
        counts = {}
        if counters:
            counter = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out, "-e",
                                        "cycles:u,cycles:k,instructions:u", "-p", pids])
        else:
            user_before, system_before = cpu_times(pids)
        text = subprocess.run(wrk + [f"-d{seconds}s"], env=env, check=True, capture_output=True,
                              text=True).stdout
        if counters:
            counter.send_signal(signal.SIGINT)
            counter.wait(30)
            for line in open(out):
                f = line.split(",")
                if len(f) > 2 and f[0].isdigit():
                    counts[f[2]] = int(f[0])
        else:
            user, system = cpu_times(pids)
            counts = {"cycles:u": (user - user_before) * 1e6, "cycles:k": (system - system_before) * 1e6,
                      "instructions:u": 0}
    finally:
        devices.stop(proc)
        shutil.rmtree(d, ignore_errors=True)
    m = re.search(r"BENCH requests=(\d+) duration_us=(\d+)", text)
    requests = int(m.group(1))
    return (requests / (int(m.group(2)) / 1e6), counts["cycles:u"] / requests, counts["cycles:k"] / requests,
            counts["instructions:u"] / requests)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binaries", nargs="+")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--connections", type=int, default=64)
    a = p.parse_args()
    servers = [os.path.abspath(b) for b in a.binaries] + ["nginx"]
    counters = have_counters()
    unit, digits = ("cycles", 0) if counters else ("CPU us", 2)
    if not counters:
        print("no hardware counters here: CPU microseconds per request from /proc instead of cycles")
    got = {s: [] for s in servers}
    for r in range(a.rounds):
        for s in servers:
            figures = one_run(s, a.seconds, a.connections, counters)
            got[s].append(figures)
            print(f"round {r + 1}  {s}: {figures[0]:.0f} req/s  {unit}/request user {figures[1]:.{digits}f}  "
                  f"kernel {figures[2]:.{digits}f}  user instructions/request {figures[3]:.0f}", flush=True)
    for s in servers:
        med = [statistics.median(f[i] for f in got[s]) for i in range(4)]
        print(f"median  {s}: {med[0]:.0f} req/s  {unit}/request user {med[1]:.{digits}f}  "
              f"kernel {med[2]:.{digits}f}  total {med[1] + med[2]:.{digits}f}  "
              f"user instructions/request {med[3]:.0f}")


if __name__ == "__main__":
    devices.in_own_network(__file__)
    main()

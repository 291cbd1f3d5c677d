#!/usr/bin/env bash
# POST /test throughput of two builds of the service in interleaved rounds, for a change that must
# not slow the service down: each round runs both binaries (in alternating order) on a fresh
# process, 1 s of warm-up, then wrk -t4 -c64 for SECONDS; the server and wrk on cores of their own,
# split from this process's CPU affinity as bench.py splits them (server on 4 of 8 or more).
# COMPARE_PATH=/index measures GET /index (our page, template/ of this tree) instead
# (bench/compare-index.sh).
# Prints "name req/s requests-per-cpu-second" per run, then the median ratios of B over A.
# Run as root: it puts itself in a network namespace of its own (port 8080 is fixed).
#   bench/compare-post.sh BINARY_A BINARY_B [ROUNDS=10] [SECONDS=4]
set -euo pipefail
if [ "${COMPARE_IN_NS:-}" != 1 ]; then
  exec unshare -n env COMPARE_IN_NS=1 "$0" "$@"
fi
ip link set lo up
a=$(realpath "$1") b=$(realpath "$2") rounds=${3:-10} seconds=${4:-4}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$here/../template" "$work/"
path=${COMPARE_PATH:-/test}
if [ "$path" = /test ]; then
  export BENCH_POST_BODY="sub=alice%40example.com&id_entreprise=4242&voqPartnerId=partner-17&secret=bench-secret"
else
  unset BENCH_POST_BODY  # wrk.lua sends plain GETs without it
fi

read -r server_cores client_cores < <(cd "$here" && /usr/bin/python3 -c \
  'import bench; print(*(bench.core_list(c) for c in bench.split_cores()))')

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run() {  # name binary
  (cd "$work" && exec taskset -c "$server_cores" "$2" >/dev/null 2>&1) &
  local pid=$!
  for _ in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:8080/index && break; sleep 0.05; done
  taskset -c "$client_cores" wrk -t4 -c64 -d1s -s "$here/wrk.lua" "http://127.0.0.1:8080$path" >/dev/null
  local t0 out t1
  t0=$(cpu_ticks $pid)
  out=$(taskset -c "$client_cores" wrk -t4 -c64 -d"${seconds}s" -s "$here/wrk.lua" "http://127.0.0.1:8080$path" | grep '^BENCH')
  t1=$(cpu_ticks $pid)
  kill $pid
  wait $pid 2>/dev/null || true
  echo "$out" | sed 's/.*requests=\([0-9]*\).*duration_us=\([0-9]*\).*/\1 \2/' |
    awk -v n="$1" -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" \
      '{printf "%s %.0f %.0f\n", n, $1 / ($2 / 1e6), $1 / (t / hz)}'
}

for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then run A "$a"; run B "$b"; else run B "$b"; run A "$a"; fi
done | tee "$work/runs"
python3 - "$work/runs" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
rounds = [dict((r[0], r) for r in rows[i:i + 2]) for i in range(0, len(rows), 2)]
rate = [int(x["B"][1]) / int(x["A"][1]) for x in rounds]
cpu = [int(x["B"][2]) / int(x["A"][2]) for x in rounds]
print(f"B/A req/s per round: {' '.join(f'{v:.3f}' for v in rate)}; median {statistics.median(rate):.3f}")
print(f"B/A requests per CPU second: median {statistics.median(cpu):.3f}")
PY

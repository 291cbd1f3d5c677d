-- wrk script for the benchmark: with BENCH_POST_BODY set, every request is a POST of that
-- url-encoded body (the four form fields of a test token); otherwise a plain GET. done() prints
-- one machine-readable line.
local body = os.getenv("BENCH_POST_BODY")
if body then
    wrk.method = "POST"
    wrk.body = body
    wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end

function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        "BENCH requests=%d duration_us=%d connect=%d read=%d write=%d status=%d timeout=%d " ..
        "p50_us=%d p99_us=%d max_us=%d\n",
        summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
        latency:percentile(50.0), latency:percentile(99.0), latency.max))
end

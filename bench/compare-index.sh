#!/usr/bin/env bash
# GET /index throughput (our page, template/ as it is in this tree) of two builds of the service in
# interleaved rounds, the way bench/compare-post.sh measures POST /test.
#   bench/compare-index.sh BINARY_A BINARY_B [ROUNDS=10] [SECONDS=4]
COMPARE_PATH=/index exec "$(dirname "$0")/compare-post.sh" "$@"

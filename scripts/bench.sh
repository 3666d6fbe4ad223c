#!/usr/bin/env bash
# Measures `vexa-mcp serve` end to end beside its floors, in one run on one
# loopback backend: a direct keep-alive HTTP call and the minimal C bridge
# floor-forwarder.c (built here with cc -O2). Prints the side-by-side table and
# the goals met or missed. Then the network table: serve at a round trip of
# 100 ms (a relay on loopback delays each byte) against an HTTP/2 TLS backend,
# in round trips and new connections; it takes about two minutes, most of it
# the 70-second idle row. Extra arguments go to the loopback benchmark
# (--calls N).
#   scripts/bench.sh
#   VEXA_FLOOR_SOURCE=path/to/floor-forwarder.c scripts/bench.sh --calls 40000
#   VEXA_BENCH_BASELINE=path/to/older/vexa-mcp scripts/bench.sh   # network table beside an older build
#   VEXA_BENCH_NETWORK=0 scripts/bench.sh                          # the loopback table only
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --bench --node
floor_source=${VEXA_FLOOR_SOURCE:-../shared/bench/floor-forwarder.c}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_BENCHMARKS=ON \
  -DVEXA_BUILD_TESTS=OFF -DVEXA_CURL_PREFIX="$(scripts/curl-static.sh)" >/dev/null
ninja -C build-bench vexa-mcp bench/vexa_serve_e2e bench/vexa_serve_network >/dev/null
floor=()
if [ -f "$floor_source" ]; then
  cc -O2 -o build-bench/floor-forwarder "$floor_source"
  floor=(--floor build-bench/floor-forwarder)
else
  echo "bench: no floor source at $floor_source (set VEXA_FLOOR_SOURCE); measuring serve alone" >&2
fi
echo "bench: $(nproc) cores, $(uname -r), $(date -u +%Y-%m-%dT%H:%MZ)"
build-bench/bench/vexa_serve_e2e --serve build-bench/vexa-mcp "${floor[@]}" "$@"
if [ "${VEXA_BENCH_NETWORK:-1}" != 0 ]; then
  baseline=()
  [ -n "${VEXA_BENCH_BASELINE:-}" ] && baseline=(--baseline "$VEXA_BENCH_BASELINE")
  build-bench/bench/vexa_serve_network --serve build-bench/vexa-mcp "${baseline[@]}"
fi

#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-fuzz/) and runs each for a while.
#   scripts/fuzz.sh                  every target for 60 seconds
#   scripts/fuzz.sh 600 json lines   the named targets for 600 seconds each
# Each target starts from its seed corpus in fuzz/corpus/<name> and keeps
# what it finds in build-fuzz/corpus/<name>, so later runs go on from there;
# an input that fails is saved in build-fuzz/artifacts/ and named in the
# output. Targets run two at a time (FUZZ_JOBS). Exits non-zero when any
# target fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

seconds="${1:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz: the first argument is a number of seconds" >&2; exit 2; }
shift || true
all=(json url base64 lines credentials playbook message_loop)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

scripts/install-deps.sh --fuzz
curl_prefix="$(scripts/curl-static.sh)"
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_FUZZERS=ON -DVEXA_CURL_PREFIX="$curl_prefix" \
  -DVEXA_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
started=$(date +%s)
ninja -C "$build" "${targets[@]/#/fuzz_}"
echo "fuzz: built in $(($(date +%s) - started))s" >&2

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"

# One target; prints its result line and fails when the target failed.
run_one() {
  local t="$1" corpus="$build/corpus/$1" log="$build/fuzz-$1.log"
  mkdir -p "$corpus"
  # -timeout: one input may take this long before it counts as a hang.
  if "$build/fuzz_$t" "$corpus" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    echo "fuzz: $t ok, ${runs:-?} executions in ${seconds}s, corpus $(find "$corpus" -type f | wc -l) inputs"
  else
    { echo "fuzz: $t FAILED (log $log)"
      grep -E 'ERROR|check failed|runtime error|Test unit written' "$log" | head -n 20 || tail -n 30 "$log"
    } >&2
    return 1
  fi
}

# Two targets at a time, one per core (each fuzzes on one thread).
jobs="${FUZZ_JOBS:-2}"
failed=()
declare -A pids
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
  pids[$t]=$!
done
for t in "${targets[@]}"; do
  wait "${pids[$t]}" || failed+=("$t")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets passed in $(($(date +%s) - started))s (build included)"

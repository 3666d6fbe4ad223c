#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite.
#   scripts/test.sh                 build in build/ and run ctest, then build the
#                                   packages (scripts/package.sh, into dist/) and
#                                   test them as a user gets them
#   scripts/test.sh --sanitize      ctest only, with AddressSanitizer + UBSan, in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  extra=(-DVEXA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug)
fi

scripts/install-deps.sh --node --browser
curl_prefix="$(scripts/curl-static.sh)"
cmake -S . -B "$build_dir" -G Ninja -DVEXA_BUILD_TESTS=ON -DVEXA_CURL_PREFIX="$curl_prefix" "${extra[@]}" >/dev/null
ninja -C "$build_dir"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build_dir" && ctest --output-on-failure --timeout 300 -j2)
if [ "$build_dir" = build ]; then
  scripts/package.sh
  testing/packaging/run.sh dist build/vexa-local-backend build/artifact-tests
fi

#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite.
#   scripts/test.sh                 build in build/ and run ctest, then build the
#                                   packages (scripts/package.sh, into dist/), test
#                                   them as a user gets them and check that a second
#                                   build gives the same bytes
#   scripts/test.sh --sanitize      ctest only, with AddressSanitizer + UBSan, in build-asan/
#   scripts/test.sh --tsan          ctest only, with ThreadSanitizer, in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --node --browser
# Every name in the sources follows the naming rule of CONTRIBUTING.md; the
# check reads them with ctags and takes well under a second.
python3 scripts/naming/check.py
curl_prefix="$(scripts/curl-static.sh)"

build_dir=build
extra=()
build_env=()
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  extra=(-DVEXA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug)
elif [ "${1:-}" = "--tsan" ]; then
  # cpp-httplib's code compiled with the rest, so that no uninstrumented
  # library hides (or invents) a race.
  build_dir=build-tsan
  extra=(-DVEXA_SANITIZE=thread -DVEXA_HTTPLIB_INCLUDE="$curl_prefix/httplib")
else
  # build/ is built the way the packages' program is, and scripts/package.sh
  # packs its program: the whole-program tests run what ships, and the
  # program is compiled once.
  scripts/install-deps.sh --package
  # shellcheck source=reproducible.sh
  . scripts/reproducible.sh
  epoch="$(repro_epoch "$PWD" && echo "$SOURCE_DATE_EPOCH")"
  mapfile -t extra < <(SOURCE_DATE_EPOCH="$epoch" repro_program_cmake_args "$curl_prefix")
  build_env=(env SOURCE_DATE_EPOCH="$epoch")
fi

"${build_env[@]}" cmake -S . -B "$build_dir" -G Ninja -DVEXA_BUILD_TESTS=ON -DVEXA_CURL_PREFIX="$curl_prefix" "${extra[@]}" >/dev/null
"${build_env[@]}" ninja -C "$build_dir"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt"
(cd "$build_dir" && ctest --output-on-failure --timeout 300 -j2)
if [ "$build_dir" = build ]; then
  scripts/package.sh --build build
  testing/packaging/run.sh dist build/vexa-local-backend build/artifact-tests
  testing/packaging/rebuild.sh dist build/rebuild
fi

#!/usr/bin/env bash
# Compiles and links the macOS programs, vexa-mcp and the test binary, for
# Apple silicon (build-macos-arm64/) and Intel Macs (build-macos-x86_64/) with
# Zig (scripts/zig-toolchain.sh) and the libraries of scripts/cross-deps.sh,
# then checks each with scripts/macho-check.py: the architecture, the oldest
# macOS, libSystem as the only library loaded, and on Apple silicon an ad-hoc
# code signature whose page hashes match the file (Intel Macs run unsigned
# programs, and Zig signs only Apple silicon's).
#
# No Mac is at hand, so nothing built here runs: what this shows is that the
# same sources compile and link for macOS.
#   scripts/build-macos.sh [--program] [arm64|x86_64 ...]
# --program builds vexa-mcp alone, for scripts/package.sh, in the same build
# directories, so that a later run without it adds only the test binary.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
log() { echo "build-macos: $*" >&2; }

targets=(vexa-mcp vexa_tests)
if [ "${1:-}" = "--program" ]; then
  targets=(vexa-mcp)
  shift
fi
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(arm64 x86_64)
started=$(date +%s)
zig="$(scripts/zig-toolchain.sh)"
for arch in "${arches[@]}"; do
  case "$arch" in
    arm64) toolchain=aarch64-macos.cmake ;;
    x86_64) toolchain=x86_64-macos.cmake ;;
    *) echo "build-macos: unknown architecture $arch (arm64, x86_64)" >&2; exit 2 ;;
  esac
  step=$(date +%s)
  deps="$(scripts/cross-deps.sh "macos-$arch")"
  built=$(date +%s)
  log "$arch: libraries ready in $((built - step))s ($deps)"
  # CMake keeps what it found in the libraries a tree was configured with
  # (OpenSSL's, libcurl's paths), so a tree made with other libraries or
  # another compiler, from cache keys that have changed since, starts afresh.
  cache="build-macos-$arch/CMakeCache.txt"
  if [ -f "$cache" ] && { ! grep -qx "VEXA_ZIG:[A-Z]*=$zig" "$cache" ||
    grep -o "/cross-deps/[^/;\"|]*" "$cache" | grep -vqxF "/cross-deps/$(basename "$deps")"; }; then
    log "$arch: build-macos-$arch was configured with other libraries or another compiler; starting it afresh"
    rm -rf "build-macos-$arch"
  fi
  cmake -S . -B "build-macos-$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DVEXA_ZIG="$zig" -DVEXA_CROSS_DEPS="$deps" \
    -DVEXA_BUILD_TESTS=ON >/dev/null
  ninja -C "build-macos-$arch" -j2 "${targets[@]}"
  for program in "${targets[@]}"; do
    scripts/macho-check.py "build-macos-$arch/$program" --arch "$arch"
  done
  log "$arch: ${targets[*]} compiled, linked and checked in $(($(date +%s) - built))s"
done
# Zig leaves an empty directory in its cache for every file it compiles (it
# moves the object out into the build tree): thousands a build. Those older
# than a few minutes, which no compiler still running can be using, go.
find "$zig/cache/o" -mindepth 1 -maxdepth 1 -type d -empty -mmin +5 -delete 2>/dev/null || true
log "done in $(($(date +%s) - started))s"

#!/usr/bin/env bash
# Builds every artifact a user installs vexa-mcp from, into dist/:
#   vexa-mcp_<version>_amd64.deb                  Debian package (CPack)
#   vexa-mcp_<version>_arm64.deb                  the same for Linux on 64-bit ARM
#   vexa-mcp-<version>-linux-x86_64.tar.gz        the Linux program, README, licence, man page
#   vexa-mcp-<version>-linux-aarch64.tar.gz       the same for Linux on 64-bit ARM
#   vexa-mcp-<version>-windows-x86_64.zip         the Windows program, README, licence
#   vexa-mcp-<version>-macos-arm64.tar.gz         the macOS programs (Apple silicon, Intel),
#   vexa-mcp-<version>-macos-x86_64.tar.gz          README, licence, man page
#   vexa-mcp-<version>.tgz                        npm: the launcher package `vexa-mcp`
#   vexa-mcp-linux-x64-<version>.tgz              npm: @vexa-mcp/linux-x64 (the Linux program)
#   vexa-mcp-linux-arm64-<version>.tgz            npm: @vexa-mcp/linux-arm64 (the Linux aarch64 program)
#   vexa-mcp-win32-x64-<version>.tgz              npm: @vexa-mcp/win32-x64 (the Windows program)
#   vexa-mcp-darwin-arm64-<version>.tgz           npm: @vexa-mcp/darwin-arm64, @vexa-mcp/darwin-x64
#   vexa-mcp-darwin-x64-<version>.tgz               (the macOS programs)
#   vexa-mcp-<version>.mcpb                       MCP bundle with the Linux, Windows and macOS programs
#   server.json                                   the MCP registry's description of the npm package
#   SHA256SUMS                                    checksums of all of the above
# The Linux program is a Release build linked against the C library only; the
# Windows program is the MinGW-w64 cross-build that scripts/test-windows.sh
# also uses (build-windows/, so the two share one build), the Linux
# aarch64 program the cross-build that scripts/test-aarch64.sh tests under
# qemu-user (build-aarch64/, likewise), and the macOS programs the builds of
# scripts/build-macos.sh (build-macos-arm64/ and build-macos-x86_64/),
# compiled and linked here and never run. The version of every
# artifact is the one the program reports, which CMake's project(VERSION) sets.
# Every artifact is written by scripts/reproducible.sh, so the same commit
# gives the same bytes (testing/packaging/rebuild.sh checks it). Nothing is
# published.
#   scripts/package.sh [--out DIR] [--build DIR] [--windows-build DIR] [--aarch64-build DIR]
#     --out DIR             where the artifacts go (default dist/)
#     --build DIR           the Linux program's build tree (default build-package/,
#                           without tests); scripts/test.sh passes build/, which it
#                           configured the same way and whose program its tests ran
#     --windows-build DIR   the Windows program's (default build-windows/)
#     --aarch64-build DIR   the Linux aarch64 program's (default build-aarch64/)
# A tree that does not exist yet is configured without tests, except the
# default build-windows/ and build-aarch64/, which scripts/test-windows.sh and
# scripts/test-aarch64.sh build their tests in.
# Run as root, or with sudo for the first run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# shellcheck source=reproducible.sh
. "$root/scripts/reproducible.sh"
log() { echo "package: $*" >&2; }
die() { echo "package: $*" >&2; exit 1; }
out="$root/dist" build="$root/build-package" windows_build="$root/build-windows" aarch64_build="$root/build-aarch64"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$(realpath -m "${2:?--out needs a directory}")" ;;
    --build) build="$(realpath -m "${2:?--build needs a directory}")" ;;
    --windows-build) windows_build="$(realpath -m "${2:?--windows-build needs a directory}")" ;;
    --aarch64-build) aarch64_build="$(realpath -m "${2:?--aarch64-build needs a directory}")" ;;
    *) die "unknown option $1 (see the top of scripts/package.sh)" ;;
  esac
  shift 2
done
started=$(date +%s)

scripts/install-deps.sh --node --package
curl_prefix="$(scripts/curl-static.sh)"
windows_prefix="$(scripts/windows-deps.sh)"
aarch64_prefix="$(scripts/cross-deps.sh linux-aarch64)"
repro_environment
repro_epoch "$root"
log "dates from $repro_epoch_from: $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)"
# Besides the sources, the bytes depend on the versions of these packages and
# of the libraries built from Debian's sources into the caches; a rebuild
# that is to give the same bytes needs the same ones.
log "built with $(dpkg-query -W -f='${binary:Package} ${Version}, ' gcc-12 g++-12 binutils libc6-dev \
  libc6 libgcc-s1 libstdc++-12-dev libssl-dev nlohmann-json3-dev libexpected-dev g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev gcc-12-aarch64-linux-gnu g++-12-aarch64-linux-gnu \
  binutils-aarch64-linux-gnu libc6-dev-arm64-cross libstdc++-12-dev-arm64-cross qemu-user-static \
  cmake libarchive13 liblzma5 dpkg-dev help2man tar gzip zip jq base-files | sed 's/, $//')"
log "and with the Linux libraries curl $(cat "$curl_prefix/.complete")"
log "and with the Windows libraries $(cat "$windows_prefix/.complete")"
log "and with the Linux aarch64 libraries $(cat "$aarch64_prefix/.complete")"

# ---- The Linux program, its man page and the Debian package ----
mapfile -t program_options < <(repro_program_cmake_args "$curl_prefix")
[ -f "$build/CMakeCache.txt" ] || program_options+=(-DVEXA_BUILD_TESTS=OFF)
cmake -S . -B "$build" -G Ninja "${program_options[@]}" >/dev/null
ninja -C "$build" vexa-mcp vexa-mcp-docs
bin="$build/vexa-mcp"
version="$("$bin" version)"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.-]+)?$ ]] || die "unexpected version '$version'"
changelog_version="$(sed -n '1s/^vexa-mcp (\([^)]*\)).*/\1/p' packaging/debian/changelog)"
[ "$changelog_version" = "$version" ] ||
  die "packaging/debian/changelog starts with $changelog_version, the program is $version: add an entry for $version"

# Only the C library's own libraries and libgcc_s may be needed (everything
# else is linked in), and no glibc newer than the README promises.
glibc_floor=2.34
check_linux_program() {  # program, prefix of its binutils, its loader, command listing its libraries...
  local bin="$1" tools="$2" loader="$3" needed lib glibc
  shift 3
  needed="$("${tools}readelf" -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | paste -sd' ' -)"
  for lib in $needed; do
    case "$lib" in
      libc.so.6 | libm.so.6 | "$loader" | libgcc_s.so.1) ;;
      *) die "$bin needs $lib; it should need only the C library and libgcc_s (needs: $needed)" ;;
    esac
  done
  # (The emulated loader lists its vDSO without a name.)
  if "$@" "$bin" | grep -vE 'linux-vdso|libc\.so|libm\.so|libgcc_s\.so|ld-linux|^\s*\(0x[0-9a-f]+\)$' |
    grep -q .; then
    "$@" "$bin" >&2
    die "$* lists more than the C library and libgcc_s"
  fi
  glibc="$("${tools}objdump" -T "$bin" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n1)"
  if [ "$(printf '%s\n' "$glibc" "$glibc_floor" | sort -V | tail -n1)" != "$glibc_floor" ]; then
    "${tools}objdump" -T "$bin" | grep -F "GLIBC_$glibc" >&2
    die "$bin needs glibc $glibc; it should run with $glibc_floor"
  fi
  log "$bin $version needs $needed; glibc $glibc or newer"
}
# ldd runs without the caller's LD_PRELOAD, whose libraries it would list too.
check_linux_program "$bin" "" ld-linux-x86-64.so.2 env -u LD_PRELOAD ldd

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
rm -rf "$out"
mkdir -p "$out"
deb="$(repro_deb "$build" "$out")"
[ "$deb" = "vexa-mcp_${version}_amd64.deb" ] || die "CPack made $deb, not vexa-mcp_${version}_amd64.deb"

# The licence that travels with the archives and packages: the Debian
# copyright file (the program's terms and those of every library linked in)
# with the full Apache License, which Debian keeps in common-licenses.
licence="$stage/LICENSE.txt"
{
  cat packaging/debian/copyright
  printf '\n\n%s\n\n' "---- The Apache License, Version 2.0 (OpenSSL), in full ----"
  cat /usr/share/common-licenses/Apache-2.0
} >"$licence"

linux_dir="$stage/vexa-mcp-$version-linux-x86_64"
mkdir -p "$linux_dir"
strip -o "$linux_dir/vexa-mcp" "$bin"
cp README.md "$linux_dir/"
cp "$licence" "$linux_dir/LICENSE"
cp "$build/packaging/vexa-mcp.1" "$linux_dir/"
repro_tar_gz "$out/vexa-mcp-$version-linux-x86_64.tar.gz" "$stage" "$(basename "$linux_dir")"

# ---- The Linux aarch64 program (the build scripts/test-aarch64.sh runs under qemu-user) ----
mapfile -t aarch64_options < <(repro_program_cmake_args "$aarch64_prefix")
aarch64_options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DVEXA_CROSS_DEPS="$aarch64_prefix")
if [ "$aarch64_build" = "$root/build-aarch64" ]; then
  aarch64_options+=(-DVEXA_BUILD_TESTS=ON)
elif [ ! -f "$aarch64_build/CMakeCache.txt" ]; then
  aarch64_options+=(-DVEXA_BUILD_TESTS=OFF)
fi
cmake -S . -B "$aarch64_build" -G Ninja "${aarch64_options[@]}" >/dev/null
ninja -C "$aarch64_build" vexa-mcp vexa-mcp-docs
grep -qxF "CMAKE_PROJECT_VERSION:STATIC=$version" "$aarch64_build/CMakeCache.txt" ||
  die "$aarch64_build is configured for another version than $version"
# The arm64 loader lists the libraries it would load, as ldd does, under the
# emulator.
check_linux_program "$aarch64_build/vexa-mcp" aarch64-linux-gnu- ld-linux-aarch64.so.1 \
  qemu-aarch64-static /lib/ld-linux-aarch64.so.1 --list
# The man page is made from the program's help text, the same on every
# processor.
cmp -s "$build/packaging/vexa-mcp.1" "$aarch64_build/packaging/vexa-mcp.1" ||
  die "the aarch64 program's man page differs from the x86-64 one's"
arm_deb="$(repro_deb "$aarch64_build" "$out")"
[ "$arm_deb" = "vexa-mcp_${version}_arm64.deb" ] || die "CPack made $arm_deb, not vexa-mcp_${version}_arm64.deb"
linux_arm_dir="$stage/vexa-mcp-$version-linux-aarch64"
mkdir -p "$linux_arm_dir"
aarch64-linux-gnu-strip -o "$linux_arm_dir/vexa-mcp" "$aarch64_build/vexa-mcp"
cp README.md "$linux_arm_dir/"
cp "$licence" "$linux_arm_dir/LICENSE"
cp "$aarch64_build/packaging/vexa-mcp.1" "$linux_arm_dir/"
repro_tar_gz "$out/vexa-mcp-$version-linux-aarch64.tar.gz" "$stage" "$(basename "$linux_arm_dir")"

# ---- The Windows program (the build scripts/test-windows.sh runs under Wine) ----
windows_options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
  -DVEXA_WINDOWS_DEPS="$windows_prefix")
if [ "$windows_build" = "$root/build-windows" ]; then
  windows_options+=(-DVEXA_BUILD_TESTS=ON)
elif [ ! -f "$windows_build/CMakeCache.txt" ]; then
  windows_options+=(-DVEXA_BUILD_TESTS=OFF)
fi
cmake -S . -B "$windows_build" -G Ninja "${windows_options[@]}" >/dev/null
ninja -C "$windows_build" vexa-mcp
grep -qxF "CMAKE_PROJECT_VERSION:STATIC=$version" "$windows_build/CMakeCache.txt" ||
  die "$windows_build is configured for another version than $version"
windows_dir="$stage/vexa-mcp-$version-windows-x86_64"
mkdir -p "$windows_dir"
x86_64-w64-mingw32-strip -o "$windows_dir/vexa-mcp.exe" "$windows_build/vexa-mcp.exe"
sed 's/$/\r/' README.md >"$windows_dir/README.md"
sed 's/$/\r/' "$licence" >"$windows_dir/LICENSE.txt"
repro_zip "$out/vexa-mcp-$version-windows-x86_64.zip" "$stage" "$(basename "$windows_dir")"

# ---- The macOS programs (the builds scripts/build-macos.sh checks) ----
# Compiled and linked only: no Mac runs them here. They are not stripped,
# which would break the Apple-silicon program's signature; the link left out
# their debug maps instead.
scripts/build-macos.sh --program arm64 x86_64
for arch in arm64 x86_64; do
  grep -qxF "CMAKE_PROJECT_VERSION:STATIC=$version" "build-macos-$arch/CMakeCache.txt" ||
    die "build-macos-$arch is configured for another version than $version"
  macos_dir="$stage/vexa-mcp-$version-macos-$arch"
  mkdir -p "$macos_dir"
  cp "build-macos-$arch/vexa-mcp" README.md "$build/packaging/vexa-mcp.1" "$macos_dir/"
  cp "$licence" "$macos_dir/LICENSE"
  repro_tar_gz "$out/vexa-mcp-$version-macos-$arch.tar.gz" "$stage" "$(basename "$macos_dir")"
done

# ---- npm: the launcher package and one package per platform ----
npm_stage="$stage/npm"
mkdir -p "$npm_stage"
cp -r packaging/npm/vexa-mcp "$npm_stage/vexa-mcp"
jq --arg v "$version" '.version = $v | .optionalDependencies |= map_values($v)' \
  packaging/npm/vexa-mcp/package.json >"$npm_stage/vexa-mcp/package.json"
cp "$licence" "$npm_stage/vexa-mcp/LICENSE"
cp packaging/npm/README.md "$npm_stage/vexa-mcp/README.md"
platform_package() {  # npm os, cpu, file in the package, program to copy
  local os="$1" cpu="$2" exe="$3" from="$4" dir="$npm_stage/$1-$2"
  mkdir -p "$dir"
  jq -n --arg v "$version" --arg os "$os" --arg cpu "$cpu" --arg exe "$exe" '{
    name: "@vexa-mcp/\($os)-\($cpu)",
    version: $v,
    description: "The vexa-mcp program for \($os) \($cpu); installed by the vexa-mcp package",
    license: "SEE LICENSE IN LICENSE",
    homepage: "https://vexa.film",
    os: [$os],
    cpu: [$cpu],
    files: [$exe, "LICENSE"],
    preferUnplugged: true
  } + (if $os == "linux" then {libc: ["glibc"]} else {} end)' >"$dir/package.json"
  cp "$from" "$dir/$exe"
  chmod 755 "$dir/$exe"
  cp "$licence" "$dir/LICENSE"
}
platform_package linux x64 vexa-mcp "$linux_dir/vexa-mcp"
platform_package linux arm64 vexa-mcp "$linux_arm_dir/vexa-mcp"
platform_package win32 x64 vexa-mcp.exe "$windows_dir/vexa-mcp.exe"
platform_package darwin arm64 vexa-mcp "$stage/vexa-mcp-$version-macos-arm64/vexa-mcp"
platform_package darwin x64 vexa-mcp "$stage/vexa-mcp-$version-macos-x86_64/vexa-mcp"
for p in vexa-mcp linux-x64 linux-arm64 win32-x64 darwin-arm64 darwin-x64; do
  repro_npm_pack "$npm_stage/$p" "$out" >/dev/null
done

# ---- The MCP registry entry and the MCP bundle ----
jq --arg v "$version" '.version = $v | .packages |= map(.version = $v)' packaging/server.json >"$out/server.json"

# The bundle tool checks the manifest; the bundle itself is written by
# repro_zip, because the tool's own `mcpb pack` dates every member with the
# time it runs and orders them as the file system lists them. Its unpacker
# (and a desktop host's) writes every entry as a file, so the bundle has no
# directory entries, as `mcpb pack` makes none. The tool is installed once per
# lock file, outside the build trees.
tool="${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/bundle-tool/$( { node --version; cat packaging/bundle/package-lock.json; } |
  sha256sum | cut -c1-16)"
if [ ! -f "$tool/.complete" ]; then
  mkdir -p "$(dirname "$tool")"
  fresh="$(mktemp -d "$tool.XXXXXX")"
  cp packaging/bundle/package.json packaging/bundle/package-lock.json "$fresh/"
  (cd "$fresh" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null) ||
    { rm -rf "$fresh"; die "npm ci of the bundle tool failed"; }
  touch "$fresh/.complete"
  # Another run may have installed it meanwhile; either copy will do.
  mv -T "$fresh" "$tool" 2>/dev/null || rm -rf "$fresh"
fi
mcpb="$tool/node_modules/.bin/mcpb"
bundle="$stage/bundle"
mkdir -p "$bundle/server/linux-x86_64" "$bundle/server/linux-aarch64"
jq --arg v "$version" '.version = $v' packaging/bundle/manifest.json >"$bundle/manifest.json"
# On Linux and macOS the manifest's command is packaging/bundle/vexa-mcp,
# which starts the program for the computer's system and processor.
cp packaging/bundle/vexa-mcp "$windows_dir/vexa-mcp.exe" "$bundle/server/"
cp "$linux_dir/vexa-mcp" "$bundle/server/linux-x86_64/"
cp "$linux_arm_dir/vexa-mcp" "$bundle/server/linux-aarch64/"
for arch in arm64 x86_64; do
  mkdir -p "$bundle/server/macos-$arch"
  cp "$stage/vexa-mcp-$version-macos-$arch/vexa-mcp" "$bundle/server/macos-$arch/"
done
cp "$licence" "$bundle/LICENSE"
cp packaging/npm/README.md "$bundle/README.md"
"$mcpb" validate "$bundle/manifest.json" >/dev/null || die "the bundle tool rejects manifest.json"
repro_zip "$out/vexa-mcp-$version.mcpb" "$bundle" --no-dir-entries LICENSE README.md manifest.json server

repro_sums "$out"
log "version $version, in $out ($(($(date +%s) - started))s):"
(cd "$out" && ls -l --time-style=+ | sed -n 's/^[^ ]* *[0-9]* [^ ]* *[^ ]* *\([0-9]*\)  *\(.*\)$/  \2 (\1 bytes)/p') >&2

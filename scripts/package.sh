#!/usr/bin/env bash
# Builds every artifact a user installs vexa-mcp from, into dist/:
#   vexa-mcp_<version>_amd64.deb                  Debian package (CPack)
#   vexa-mcp-<version>-linux-x86_64.tar.gz        the Linux program, README, licence, man page
#   vexa-mcp-<version>-windows-x86_64.zip         the Windows program, README, licence
#   vexa-mcp-<version>-macos-arm64.tar.gz         the macOS programs (Apple silicon, Intel),
#   vexa-mcp-<version>-macos-x86_64.tar.gz          README, licence, man page
#   vexa-mcp-<version>.tgz                        npm: the launcher package `vexa-mcp`
#   vexa-mcp-linux-x64-<version>.tgz              npm: @vexa-mcp/linux-x64 (the Linux program)
#   vexa-mcp-win32-x64-<version>.tgz              npm: @vexa-mcp/win32-x64 (the Windows program)
#   vexa-mcp-darwin-arm64-<version>.tgz           npm: @vexa-mcp/darwin-arm64, @vexa-mcp/darwin-x64
#   vexa-mcp-darwin-x64-<version>.tgz               (the macOS programs)
#   vexa-mcp-<version>.mcpb                       MCP bundle with the Linux, Windows and macOS programs
#   server.json                                   the MCP registry's description of the npm package
#   SHA256SUMS                                    checksums of all of the above
# The Linux program is a Release build linked against the C library only; the
# Windows program is the MinGW-w64 cross-build that scripts/test-windows.sh
# also uses (build-windows/, so the two share one build); the macOS programs
# are the builds of scripts/build-macos.sh (build-macos-arm64/ and
# build-macos-x86_64/), compiled and linked here and never run. The version of every
# artifact is the one the program reports, which CMake's project(VERSION) sets.
# Every artifact is written by scripts/reproducible.sh, so the same commit
# gives the same bytes (testing/packaging/rebuild.sh checks it). Nothing is
# published.
#   scripts/package.sh [--out DIR] [--build DIR] [--windows-build DIR]
#     --out DIR             where the artifacts go (default dist/)
#     --build DIR           the Linux program's build tree (default build-package/,
#                           without tests); scripts/test.sh passes build/, which it
#                           configured the same way and whose program its tests ran
#     --windows-build DIR   the Windows program's (default build-windows/)
# A tree that does not exist yet is configured without tests, except the
# default build-windows/, which scripts/test-windows.sh builds its tests in.
# Run as root, or with sudo for the first run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# shellcheck source=reproducible.sh
. "$root/scripts/reproducible.sh"
log() { echo "package: $*" >&2; }
die() { echo "package: $*" >&2; exit 1; }
out="$root/dist" build="$root/build-package" windows_build="$root/build-windows"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$(realpath -m "${2:?--out needs a directory}")" ;;
    --build) build="$(realpath -m "${2:?--build needs a directory}")" ;;
    --windows-build) windows_build="$(realpath -m "${2:?--windows-build needs a directory}")" ;;
    *) die "unknown option $1 (see the top of scripts/package.sh)" ;;
  esac
  shift 2
done
started=$(date +%s)

scripts/install-deps.sh --node --package
curl_prefix="$(scripts/curl-static.sh)"
windows_prefix="$(scripts/windows-deps.sh)"
repro_environment
repro_epoch "$root"
log "dates from $repro_epoch_from: $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)"
# Besides the sources, the bytes depend on the versions of these packages and
# of the libraries built from Debian's sources into the caches; a rebuild
# that is to give the same bytes needs the same ones.
log "built with $(dpkg-query -W -f='${Package} ${Version}, ' gcc-12 g++-12 binutils libc6-dev \
  libc6 libgcc-s1 libstdc++-12-dev libssl-dev nlohmann-json3-dev libexpected-dev g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake libarchive13 liblzma5 dpkg-dev help2man \
  tar gzip zip jq base-files | sed 's/, $//')"
log "and with the Linux libraries curl $(cat "$curl_prefix/.complete")"
log "and with the Windows libraries $(cat "$windows_prefix/.complete")"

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
# else is linked in), and no glibc newer than the README promises. ldd runs
# without the caller's LD_PRELOAD, whose libraries it would list too.
glibc_floor=2.34
needed="$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | paste -sd' ' -)"
for lib in $needed; do
  case "$lib" in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2 | libgcc_s.so.1) ;;
    *) die "$bin needs $lib; it should need only the C library and libgcc_s (needs: $needed)" ;;
  esac
done
if env -u LD_PRELOAD ldd "$bin" | grep -vE 'linux-vdso|libc\.so|libm\.so|libgcc_s\.so|ld-linux' | grep -q .; then
  env -u LD_PRELOAD ldd "$bin" >&2
  die "ldd lists more than the C library and libgcc_s"
fi
glibc="$(objdump -T "$bin" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n1)"
if [ "$(printf '%s\n' "$glibc" "$glibc_floor" | sort -V | tail -n1)" != "$glibc_floor" ]; then
  objdump -T "$bin" | grep -F "GLIBC_$glibc" >&2
  die "the program needs glibc $glibc; it should run with $glibc_floor"
fi
log "vexa-mcp $version needs $needed; glibc $glibc or newer"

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
platform_package win32 x64 vexa-mcp.exe "$windows_dir/vexa-mcp.exe"
platform_package darwin arm64 vexa-mcp "$stage/vexa-mcp-$version-macos-arm64/vexa-mcp"
platform_package darwin x64 vexa-mcp "$stage/vexa-mcp-$version-macos-x86_64/vexa-mcp"
for p in vexa-mcp linux-x64 win32-x64 darwin-arm64 darwin-x64; do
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
mkdir -p "$bundle/server"
jq --arg v "$version" '.version = $v' packaging/bundle/manifest.json >"$bundle/manifest.json"
cp "$linux_dir/vexa-mcp" "$windows_dir/vexa-mcp.exe" "$bundle/server/"
# A host picks the bundle's command by operating system alone, so the Mac's
# is one universal program holding both (each keeps its own signature), as
# macOS's own programs are; macOS runs the one for its processor.
llvm-lipo-14 -create "$stage/vexa-mcp-$version-macos-arm64/vexa-mcp" \
  "$stage/vexa-mcp-$version-macos-x86_64/vexa-mcp" -output "$bundle/server/vexa-mcp-macos"
scripts/macho-check.py "$bundle/server/vexa-mcp-macos" --arch arm64 --arch x86_64 >/dev/null ||
  die "the bundle's universal macOS program fails scripts/macho-check.py"
cp "$licence" "$bundle/LICENSE"
cp packaging/npm/README.md "$bundle/README.md"
"$mcpb" validate "$bundle/manifest.json" >/dev/null || die "the bundle tool rejects manifest.json"
repro_zip "$out/vexa-mcp-$version.mcpb" "$bundle" --no-dir-entries LICENSE README.md manifest.json server

repro_sums "$out"
log "version $version, in $out ($(($(date +%s) - started))s):"
(cd "$out" && ls -l --time-style=+ | sed -n 's/^[^ ]* *[0-9]* [^ ]* *[^ ]* *\([0-9]*\)  *\(.*\)$/  \2 (\1 bytes)/p') >&2

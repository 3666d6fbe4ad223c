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
#   vexa-mcp-<version>.mcpb                       MCP bundle with the Linux, Windows and macOS
#                                                 programs (bundle tool from npm)
#   server.json                                   the MCP registry's description of the npm package
#   SHA256SUMS                                    checksums of all of the above
# The Linux program is a Release build linked against the C library only; the
# Windows program is the MinGW-w64 cross-build that scripts/test-windows.sh
# also uses (build-windows/, so the two share one build); the macOS programs
# are the builds of scripts/build-macos.sh (build-macos-arm64/ and
# build-macos-x86_64/), compiled and linked here and never run. The version of every
# artifact is the one the program reports, which CMake's project(VERSION) sets.
# Nothing is published.
#   scripts/package.sh [--out DIR]     as root, or with sudo for the first run
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
out="$root/dist"
if [ "${1:-}" = "--out" ]; then out="$(realpath -m "${2:?--out needs a directory}")"; fi
log() { echo "package: $*" >&2; }
die() { echo "package: $*" >&2; exit 1; }
started=$(date +%s)

scripts/install-deps.sh --node --package
curl_prefix="$(scripts/curl-static.sh)"
windows_prefix="$(scripts/windows-deps.sh)"

# ---- The Linux program, its man page and the Debian package ----
build=build-package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF \
  -DVEXA_CURL_PREFIX="$curl_prefix" -DVEXA_STATIC_RUNTIME=ON -DVEXA_PACKAGING=ON >/dev/null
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
needed="$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | paste -sd' ' -)"
for lib in $needed; do
  case "$lib" in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2 | libgcc_s.so.1) ;;
    *) die "$bin needs $lib; it should need only the C library and libgcc_s (needs: $needed)" ;;
  esac
done
if ldd "$bin" | grep -vE 'linux-vdso|libc\.so|libm\.so|libgcc_s\.so|ld-linux' | grep -q .; then
  ldd "$bin" >&2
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
(cd "$build" && cpack -G DEB -B "$stage/cpack" >/dev/null)
deb="vexa-mcp_${version}_amd64.deb"
cp "$stage/cpack/$deb" "$out/"

# The licence that travels with the archives and packages: the Debian
# copyright file (the program's terms and those of every library linked in)
# with the full Apache License, which Debian keeps in common-licenses.
licence="$stage/LICENSE.txt"
{
  cat packaging/debian/copyright
  printf '\n\n%s\n\n' "---- The Apache License, Version 2.0 (OpenSSL), in full ----"
  cat /usr/share/common-licenses/Apache-2.0
} >"$licence"

epoch="$(date -d "$(sed -n 's/^ -- .*>  //p' packaging/debian/changelog | head -n1)" +%s)"
linux_dir="$stage/vexa-mcp-$version-linux-x86_64"
mkdir -p "$linux_dir"
strip -o "$linux_dir/vexa-mcp" "$bin"
cp README.md "$linux_dir/"
cp "$licence" "$linux_dir/LICENSE"
cp "$build/packaging/vexa-mcp.1" "$linux_dir/"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  -czf "$out/vexa-mcp-$version-linux-x86_64.tar.gz" "$(basename "$linux_dir")"

# ---- The Windows program (the build scripts/test-windows.sh runs under Wine) ----
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVEXA_WINDOWS_DEPS="$windows_prefix" \
  -DVEXA_BUILD_TESTS=ON >/dev/null
ninja -C build-windows vexa-mcp
grep -qxF "CMAKE_PROJECT_VERSION:STATIC=$version" build-windows/CMakeCache.txt ||
  die "build-windows is configured for another version than $version"
windows_dir="$stage/vexa-mcp-$version-windows-x86_64"
mkdir -p "$windows_dir"
x86_64-w64-mingw32-strip -o "$windows_dir/vexa-mcp.exe" build-windows/vexa-mcp.exe
sed 's/$/\r/' README.md >"$windows_dir/README.md"
sed 's/$/\r/' "$licence" >"$windows_dir/LICENSE.txt"
find "$windows_dir" -exec touch -d "@$epoch" {} +
(cd "$stage" && TZ=UTC zip -qrX "$out/vexa-mcp-$version-windows-x86_64.zip" "$(basename "$windows_dir")")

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
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
    -czf "$out/vexa-mcp-$version-macos-$arch.tar.gz" "$(basename "$macos_dir")"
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
  (cd "$npm_stage/$p" && npm pack --pack-destination "$out" --loglevel=error >/dev/null)
done

# ---- The MCP registry entry and the MCP bundle ----
jq --arg v "$version" '.version = $v | .packages |= map(.version = $v)' packaging/server.json >"$out/server.json"

tool="$build/bundle-tool"
mkdir -p "$tool"
if ! cmp -s packaging/bundle/package-lock.json "$tool/node_modules/.installed-lock" 2>/dev/null; then
  cp packaging/bundle/package.json packaging/bundle/package-lock.json "$tool/"
  (cd "$tool" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cp packaging/bundle/package-lock.json "$tool/node_modules/.installed-lock"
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
"$mcpb" pack "$bundle" "$out/vexa-mcp-$version.mcpb" >"$stage/mcpb.log" 2>&1 ||
  { cat "$stage/mcpb.log" >&2; die "mcpb pack failed"; }

(cd "$out" && sha256sum -- *.deb *.tar.gz *.zip *.tgz *.mcpb server.json >SHA256SUMS)
log "version $version, in $out ($(($(date +%s) - started))s):"
(cd "$out" && ls -l --time-style=+ | sed -n 's/^[^ ]* *[0-9]* [^ ]* *[^ ]* *\([0-9]*\)  *\(.*\)$/  \2 (\1 bytes)/p') >&2

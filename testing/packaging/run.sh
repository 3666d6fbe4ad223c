#!/usr/bin/env bash
# Tests the artifacts of scripts/package.sh as a user gets them:
#   - the .debs (amd64 and arm64): lintian reports no errors; their control
#     fields and contents (dpkg-deb); unpacked with dpkg -x, their programs
#     print the version and serve an MCP session; the man page renders with
#     man -l;
#   - the Linux archives and SHA256SUMS;
#   - that no program holds a path of the machine that built it;
#   - the npm packages, the MCP bundle and server.json (artifacts_test.mjs,
#     with the MCP SDK client);
#   - the Windows zip's vexa-mcp.exe under Wine: version and an MCP session;
#   - the macOS archives, npm packages and the bundle's macOS programs, which
#     nothing here can run: their contents, and what scripts/macho-check.py
#     reads of the programs (architecture, oldest macOS, libSystem alone, the
#     Apple-silicon signature matching every page).
# The aarch64 programs run under qemu-user (qemu-aarch64-static; this machine
# is x86-64), as does npm's arm64 package (artifacts_test.mjs).
# Everything after the npm installs of the test tools runs inside a
# loopback-only network namespace (unshare -n), so the npm installs under test
# can only use the tarballs.
#
# Usage: run.sh <dist dir> <vexa-local-backend> <work dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [ "${1:-}" != "--inside" ]; then
  dist="$(realpath "${1:?usage: run.sh <dist> <vexa-local-backend> <work>}")"
  backend="$(realpath "${2:?}")"
  work="$(realpath -m "${3:?}")"
  started=$(date +%s)
  mkdir -p "$work"
  # The test tools: the MCP SDK client and a JSON Schema validator, and the
  # bundle tool at the version scripts/package.sh validates with.
  install_locked() {  # source dir, target dir
    mkdir -p "$2"
    if ! cmp -s "$1/package-lock.json" "$2/node_modules/.installed-lock" 2>/dev/null; then
      cp "$1/package.json" "$1/package-lock.json" "$2/"
      (cd "$2" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
      cp "$1/package-lock.json" "$2/node_modules/.installed-lock"
    fi
  }
  install_locked "$here" "$work/tools"
  install_locked "$root/packaging/bundle" "$work/bundle-tool"
  cp "$here/artifacts_test.mjs" "$here/../local-backend.mjs" "$here/arm64_node.cjs" "$here/server.schema.json" "$work/tools/"
  if ! unshare -n true 2>/dev/null; then
    echo "artifact tests: cannot create a network namespace (unshare -n)" >&2
    exit 1
  fi
  rc=0
  unshare -n sh "$root/testing/loopback-only.sh" "$0" --inside "$dist" "$backend" "$work" || rc=$?
  echo "artifact tests: done in $(($(date +%s) - started))s" >&2
  exit "$rc"
fi

# ---- Inside the loopback-only namespace ----
dist="$2" backend="$3" work="$4"
version="$(jq -r .version "$dist/server.json")"
scratch="$(mktemp -d "$work/run.XXXXXX")"
backend_pid=""
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true
  [ -n "${WINEPREFIX:-}" ] && wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

passed=0 failed=0
check() {  # description, then a command that must succeed
  local what="$1"
  shift
  if "$@" >"$scratch/check.out" 2>&1; then
    echo "  ok   $what"
    passed=$((passed + 1))
  else
    echo "  FAIL $what"
    sed 's/^/       /' "$scratch/check.out" | head -n 40
    failed=$((failed + 1))
  fi
}

# The checks of one Debian package: its architecture, then the command that
# runs its program (the emulator's, or none).
check_deb() {
  local arch="$1" deb="$dist/vexa-mcp_${version}_$1.deb" x="$scratch/deb-$1"
  shift
  echo "== vexa-mcp_${version}_${arch}.deb"
  check "lintian reports no errors" \
    lintian --fail-on error --suppress-tags-from-file /dev/null "$deb"
  lintian "$deb" 2>/dev/null | sed 's/^/       lintian: /' || true
  field() { dpkg-deb -f "$deb" "$1"; }
  check "control: package, version, architecture" \
    test "$(field Package) $(field Version) $(field Architecture)" = "vexa-mcp $version $arch"
  check "control: depends on the C library and libgcc_s alone (from dpkg-shlibdeps)" \
    bash -c '[[ "$1" =~ ^libc6\ \(\>=\ 2\.34\),\ libgcc-s1\ \(\>=\ [0-9.]+\)$ ]]' _ "$(field Depends)"
  check "control: recommends ca-certificates, has a maintainer and a description" \
    bash -c 'test "$1" = ca-certificates && test -n "$2" && test -n "$3"' _ \
    "$(field Recommends)" "$(field Maintainer)" "$(field Description)"
  dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's#\./#/#' >"$scratch/contents-$arch"
  check "contents: the program, root-owned and executable" \
    grep -qxF -- "-rwxr-xr-x root/root /usr/bin/vexa-mcp" "$scratch/contents-$arch"
  for f in /usr/share/man/man1/vexa-mcp.1.gz /usr/share/doc/vexa-mcp/copyright /usr/share/doc/vexa-mcp/changelog.gz; do
    check "contents: $f" grep -qxF -- "-rw-r--r-- root/root $f" "$scratch/contents-$arch"
  done
  check "contents: nothing outside /usr/bin and /usr/share" \
    bash -c '! awk "{print \$3}" "$1" | grep -vE "^/(usr/?|usr/bin/.*|usr/share/.*)?$"' _ "$scratch/contents-$arch"
  dpkg -x "$deb" "$x"
  program="$x/usr/bin/vexa-mcp"
  check "dpkg -x: vexa-mcp version prints $version" test "$("$@" "$program" version)" = "$version"
  check "dpkg -x: the program is stripped and needs only the C library and libgcc_s" \
    bash -c '! readelf -S "$1" | grep -q "\.symtab" &&
             ! readelf -d "$1" | grep NEEDED | grep -vE "\[(libc|libm)\.so\.6\]|\[libgcc_s\.so\.1\]|ld-linux"' _ "$program"
}

check_deb amd64
deb_program="$scratch/deb-amd64/usr/bin/vexa-mcp"
man="$scratch/deb-amd64/usr/share/man/man1/vexa-mcp.1.gz"
MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$man" 2>"$scratch/man.err" | col -b >"$scratch/man.txt" || true
check "man -l renders without warnings" bash -c 'test -s "$1" && ! test -s "$2"' _ "$scratch/man.txt" "$scratch/man.err"
for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  check "man page: $section" grep -qx "$section" "$scratch/man.txt"
done
check "man page: the commands, flags and variables of the help text" \
  bash -c 'for w in "vexa-mcp login --api-key" "--config-dir DIR" "VEXA_API_KEY" "credentials.json" "Show current auth"; do
             grep -qF -- "$w" "$1" || { echo "missing: $w"; exit 1; }; done' _ "$scratch/man.txt"

check_deb arm64 qemu-aarch64-static
arm_deb_program="$scratch/deb-arm64/usr/bin/vexa-mcp"
check "dpkg -x: the program is an aarch64 one" \
  bash -c 'readelf -h "$1" | grep -q "Machine: *AArch64"' _ "$arm_deb_program"
# ARM kernels run with 4, 16 or 64 KiB pages; a segment aligned for less does
# not load on the larger ones.
check "dpkg -x: the program's segments are aligned for 64 KiB pages" \
  bash -c 'test "$(readelf -lW "$1" | awk "\$1 == \"LOAD\" {print \$NF}" | sort -u)" = 0x10000' _ "$arm_deb_program"
check "the same files as the amd64 package, the same man page, copyright and changelog" \
  bash -c 'diff <(awk "{print \$1, \$3}" "$1/contents-amd64") <(awk "{print \$1, \$3}" "$1/contents-arm64") &&
           for f in man/man1/vexa-mcp.1.gz doc/vexa-mcp/copyright doc/vexa-mcp/changelog.gz; do
             cmp "$1/deb-amd64/usr/share/$f" "$1/deb-arm64/usr/share/$f" || exit 1; done' _ "$scratch"

echo "== archives"
check "checksums in SHA256SUMS match" bash -c 'cd "$1" && sha256sum --quiet -c SHA256SUMS' _ "$dist"
check "SHA256SUMS covers every artifact" \
  bash -c 'test "$(cd "$1" && ls | grep -vx SHA256SUMS | sort)" = "$(awk "{print \$2}" "$1/SHA256SUMS" | sort)"' _ "$dist"
check_archive() {  # processor in its name, then the command that runs its program (the emulator's, or none)
  local name="vexa-mcp-$version-linux-$1" tarball="$dist/vexa-mcp-$version-linux-$1.tar.gz"
  shift
  check "$name.tar.gz: program, README, licence and man page in one folder" \
    test "$(tar -tzf "$tarball" | sort | paste -sd' ')" = \
    "$name/ $name/LICENSE $name/README.md $name/vexa-mcp $name/vexa-mcp.1"
  tar -C "$scratch" -xzf "$tarball"
  check "$name.tar.gz: vexa-mcp version prints $version" test "$("$@" "$scratch/$name/vexa-mcp" version)" = "$version"
  check "$name.tar.gz: the licence names the linked-in libraries" \
    grep -q "The OpenSSL Project Authors" "$scratch/$name/LICENSE"
}
check_archive x86_64
check_archive aarch64 qemu-aarch64-static
check "the aarch64 archive's program is the arm64 package's" \
  cmp "$scratch/vexa-mcp-$version-linux-aarch64/vexa-mcp" "$arm_deb_program"
zip="$dist/vexa-mcp-$version-windows-x86_64.zip"
unzip -q "$zip" -d "$scratch/win"
exe="$scratch/win/vexa-mcp-$version-windows-x86_64/vexa-mcp.exe"
# Neither the sources' directory nor the home directory (where the dependency
# caches are) may show in a program, or a rebuild by another user or in
# another checkout would give other bytes.
check "the programs hold no path of the machine that built them" \
  bash -c 'for p in "${@:4}"; do
             if strings -a "$p" | grep -F -e "$1/" -e "$2/" ${3:+-e "$3/"} | head -n 5 | grep .; then
               echo "in $p"; exit 1; fi; done' _ "$root" "$HOME" "${XDG_CACHE_HOME:-}" \
  "$deb_program" "$scratch/vexa-mcp-$version-linux-x86_64/vexa-mcp" "$arm_deb_program" \
  "$scratch/vexa-mcp-$version-linux-aarch64/vexa-mcp" "$exe"

echo "== macOS archives and npm packages (compiled and linked here, not run)"
for arch in arm64 x86_64; do
  name="vexa-mcp-$version-macos-$arch"
  check "macOS $arch archive: program, README, licence and man page in one folder" \
    test "$(tar -tzf "$dist/$name.tar.gz" | sort | paste -sd' ')" = \
    "$name/ $name/LICENSE $name/README.md $name/vexa-mcp $name/vexa-mcp.1"
  check "macOS $arch archive: the program is root's and executable by all" \
    grep -qE "^-rwxr-xr-x 0/0 .* $name/vexa-mcp\$" <(tar -tvzf "$dist/$name.tar.gz" --numeric-owner)
  tar -C "$scratch" -xzf "$dist/$name.tar.gz"
  check "macOS $arch archive: the program is a macOS $arch program needing only libSystem, signed where it must be" \
    "$root/scripts/macho-check.py" "$scratch/$name/vexa-mcp" --arch "$arch"
  check "macOS $arch archive: the program holds no path of the machine that built it" \
    bash -c 'if strings -a "$4" | grep -F -e "$1/" -e "$2/" ${3:+-e "$3/"} | head -n 5 | grep .; then exit 1; fi' \
    _ "$root" "$HOME" "${XDG_CACHE_HOME:-}" "$scratch/$name/vexa-mcp"
  check "macOS $arch archive: the licence names the linked-in libraries" \
    grep -q "The OpenSSL Project Authors" "$scratch/$name/LICENSE"
  npm_cpu="$arch"
  [ "$arch" = x86_64 ] && npm_cpu=x64
  mkdir -p "$scratch/npm-darwin-$npm_cpu"
  tar -C "$scratch/npm-darwin-$npm_cpu" -xzf "$dist/vexa-mcp-darwin-$npm_cpu-$version.tgz"
  check "npm @vexa-mcp/darwin-$npm_cpu: the same program as the archive's" \
    cmp "$scratch/npm-darwin-$npm_cpu/package/vexa-mcp" "$scratch/$name/vexa-mcp"
done
mkdir -p "$scratch/mcpb"
unzip -q -o "$dist/vexa-mcp-$version.mcpb" -d "$scratch/mcpb"
for arch in arm64 x86_64; do
  check "MCP bundle: its macOS $arch program is the archive's, unchanged" \
    cmp "$scratch/mcpb/server/macos-$arch/vexa-mcp" "$scratch/vexa-mcp-$version-macos-$arch/vexa-mcp"
done

echo "== npm packages, MCP bundle, server.json"
VEXA_MCPB="$work/bundle-tool/node_modules/.bin/mcpb" timeout 900 \
  node "$work/tools/artifacts_test.mjs" "$dist" "$backend" "$scratch/node" "$deb_program" "$arm_deb_program" \
  >"$scratch/node.out" 2>&1 || true
grep -v ' passed, ' "$scratch/node.out" || true
node_counts="$(sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$scratch/node.out")"
if [ -z "$node_counts" ]; then
  echo "  FAIL artifacts_test.mjs did not finish"
  failed=$((failed + 1))
else
  passed=$((passed + ${node_counts% *}))
  failed=$((failed + ${node_counts#* }))
fi

echo "== vexa-mcp-$version-windows-x86_64.zip under Wine"
check "Windows zip: program, README and licence in one folder" \
  test "$(unzip -Z1 "$zip" | sort | paste -sd' ')" = \
  "vexa-mcp-$version-windows-x86_64/ vexa-mcp-$version-windows-x86_64/LICENSE.txt vexa-mcp-$version-windows-x86_64/README.md vexa-mcp-$version-windows-x86_64/vexa-mcp.exe"
if command -v wine >/dev/null; then
  export WINEPREFIX="$scratch/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  # As in scripts/test-windows.sh: a persistent wineserver and a warm-up with
  # their stdio away from the pipes a check reads.
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  check "vexa-mcp.exe version prints $version" \
    test "$(timeout 120 wine "$exe" version </dev/null 2>/dev/null | tr -d '\r')" = "$version"
  "$backend" --port 0 --api-key demo-key </dev/null >"$scratch/backend.out" 2>/dev/null &
  backend_pid=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$scratch/backend.out" 2>/dev/null && break
    sleep 0.1
  done
  url="$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$scratch/backend.out")"
  {
    printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"wine-check","version":"1"}}}'
    printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
    printf '%s\n' '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
    printf '%s\n' '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_projects","arguments":{}}}'
    sleep 3
  } | VEXA_API_URL="$url" VEXA_API_KEY=demo-key VEXA_CONFIG_DIR="$(winepath -w "$scratch" 2>/dev/null)" \
    timeout 60 wine "$exe" serve >"$scratch/serve.out" 2>"$scratch/serve.err" || true
  check "vexa-mcp.exe serve: initialize names vexa-mcp $version" \
    jq -e -s --arg v "$version" 'map(select(.id == 1)) | .[0].result.serverInfo | .name == "vexa-mcp" and .version == $v' \
    "$scratch/serve.out"
  check "vexa-mcp.exe serve: tools/list and tools/call reach the backend" \
    jq -e -s '(map(select(.id == 2)) | .[0].result.tools | map(.name) | index("list_projects")) and
              (map(select(.id == 3)) | .[0].result.isError != true)' "$scratch/serve.out"
else
  echo "  FAIL wine is not installed (scripts/install-deps.sh --windows)"
  failed=$((failed + 1))
fi

echo "artifacts: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Installs every Debian package that building and testing vexa-mcp needs.
# Run as root on Debian 12; non-interactive; installs only what is missing and
# stays quiet when everything is already present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libcpp-httplib-dev libfmt-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates procps iproute2 util-linux curl jq
  dpkg-dev xz-utils  # apt-get source, for the static libcurl (scripts/curl-static.sh)
  python3  # cpp-httplib's split.py (scripts/curl-static.sh, scripts/windows-deps.sh)
  universal-ctags  # the naming check (scripts/naming/check.py)
)
# Extra sets, enabled by flags so the basic build stays light.
for arg in "$@"; do
  case "$arg" in
    --node) packages+=(nodejs npm) ;;
    --browser) packages+=(chromium imagemagick) ;;
    # The end-to-end benchmark counts system calls with strace.
    --bench) packages+=(strace) ;;
    # clang and its libFuzzer runtime for the fuzz targets (scripts/fuzz.sh).
    --fuzz) packages+=(clang libclang-rt-dev) ;;
    # The Windows cross-build (scripts/windows-deps.sh) and Wine to run it.
    --windows) packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
                          wine wine64) ;;
    # The Linux aarch64 cross-build (scripts/cross-deps.sh linux-aarch64),
    # qemu-user to run it, and the shared libraries of Debian's arm64 system
    # beside this machine's own (multiarch): what the programs run with under
    # qemu, and whose symbols files give the arm64 package its Depends
    # (dpkg-shlibdeps).
    --aarch64) packages+=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static perl
                          libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64) ;;
    # Packaging (scripts/package.sh) and the tests of its artifacts.
    # faketime moves the clock of the second build in testing/packaging/rebuild.sh.
    --package) packages+=(help2man lintian man-db zip unzip faketime) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# nodejs may already come from outside Debian's packages on some machines
# (NodeSource's nodejs carries npm itself, so Debian's npm then cannot install).
if [[ " ${missing[*]} " == *" nodejs "* || " ${missing[*]} " == *" npm "* ]] &&
  command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sed '/^$/d')
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then SUDO=sudo; else
    echo "install-deps: missing packages (${missing[*]}) and not root" >&2; exit 1
  fi
else SUDO=""; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}" >&2
# Another apt run on the machine (a CI job) may hold the lock for a while.
apt=(apt-get -o DPkg::Lock::Timeout=900)
# Packages of another architecture (name:arch) need that architecture in
# dpkg's list before apt's lists are fetched.
for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "install-deps: adding the $arch architecture to dpkg's" >&2
    $SUDO dpkg --add-architecture "$arch"
  fi
done
$SUDO "${apt[@]}" update -qq
# A library of another architecture must be the very version of this
# machine's own (Multi-Arch: same); asking for that version leaves this
# machine's libraries as they are. Should the mirrors no longer have it, apt
# brings both to the newest.
pinned=()
for p in "${missing[@]}"; do
  native="$(dpkg-query -W -f='${Version}' "${p%%:*}:$(dpkg --print-architecture)" 2>/dev/null || true)"
  if [[ "$p" == *:* && -n "$native" ]]; then pinned+=("$p=$native"); else pinned+=("$p"); fi
done
if ! $SUDO "${apt[@]}" install -y -qq --no-install-recommends "${pinned[@]}" >/dev/null 2>&1; then
  $SUDO "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

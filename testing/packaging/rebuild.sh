#!/usr/bin/env bash
# Makes every artifact a second time and checks that each is, byte for byte,
# the one of the first build: what scripts/package.sh makes depends on the
# sources alone. The second build changes what a rebuild elsewhere would
# change, as far as one machine allows:
#   - it runs from a copy of the sources in another directory (the files git
#     tracks or would track, as they are in the working tree), without git, so
#     it gets the first build's SOURCE_DATE_EPOCH from the environment;
#   - the three programs are built again from nothing, in new build trees
#     without tests (the first build's may be scripts/test.sh's build/, with
#     tests);
#   - its clock is 400 days ahead (faketime), so that any date taken from the
#     clock shows, even a day or a month;
#   - umask 077, the time zone UTC+14 and LC_ALL=C (scripts/package.sh sets
#     its own umask and time zone; this checks that nothing escapes them);
#   - it runs in a network namespace with loopback only, so it needs nothing
#     but the dependency caches the first build filled.
# It cannot change the machine, the user, the dependency caches or Debian's
# package versions; the artifact tests check that the programs hold no path
# of the machine that built them, and the README says what a rebuild
# elsewhere depends on.
#
# Usage: rebuild.sh <dist dir of the first build> <work dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dist="$(realpath "${1:?usage: rebuild.sh <dist> <work>}")"
work="$(realpath -m "${2:?usage: rebuild.sh <dist> <work>}")"
started=$(date +%s)
# shellcheck source=../../scripts/reproducible.sh
. "$root/scripts/reproducible.sh"
"$root/scripts/install-deps.sh" --node --package
if ! unshare -n true 2>/dev/null; then
  echo "rebuild: cannot create a network namespace (unshare -n)" >&2
  exit 1
fi

rm -rf "$work"
mkdir -p "$work/src"
repro_epoch "$root"
if git -C "$root" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' _ |
    tar --null --files-from=- -cf -) | tar -C "$work/src" -xf -
else
  # An exported tree: everything but what the builds and tests leave in it.
  tar -C "$root" --exclude='./build*' --exclude=./dist --exclude=./out --exclude=node_modules -cf - . |
    tar -C "$work/src" -xf -
fi

echo "== rebuild (from $repro_epoch_from)"
rc=0
(
  umask 077
  unshare -n sh "$root/testing/loopback-only.sh" env TZ='<+14>-14' LC_ALL=C \
    SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f '+400d' \
    "$work/src/scripts/package.sh" --out "$work/dist" --build "$work/build" --windows-build "$work/build-windows" \
    --aarch64-build "$work/build-aarch64"
) >"$work/package.log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  tail -n 30 "$work/package.log" | sed 's/^/       /'
  echo "  FAIL the second scripts/package.sh ended with status $rc (log: $work/package.log)"
  exit 1
fi

# Both sides unpacked, for a list of what differs inside an artifact.
unpack() {  # artifact, into
  mkdir -p "$2"
  case "$1" in
    *.deb) dpkg-deb -R "$1" "$2" ;;
    *.tar.gz | *.tgz) tar -C "$2" -xzf "$1" ;;
    *.zip | *.mcpb) unzip -q "$1" -d "$2" ;;
    *) cp "$1" "$2/" ;;
  esac
}
listing() {  # what an artifact holds, with modes, owners and dates; a text file itself
  case "$1" in
    *.deb) dpkg-deb -I "$1"; dpkg-deb -c "$1" ;;
    *.tar.gz | *.tgz) tar -tvzf "$1" --full-time ;;
    *.zip | *.mcpb) zipinfo -l "$1" | tail -n +2 ;;
    *) cat "$1" ;;
  esac
}
passed=0 failed=0
first="$(cd "$dist" && ls | LC_ALL=C sort)"
second="$(cd "$work/dist" && ls | LC_ALL=C sort)"
if [ "$first" = "$second" ]; then
  echo "  ok   the same artifacts: $(echo "$first" | paste -sd' ')"
  passed=$((passed + 1))
else
  echo "  FAIL other artifacts:"
  diff <(echo "$first") <(echo "$second") | sed -n 's/^</       only in the first: /p; s/^>/       only in the second: /p'
  failed=$((failed + 1))
fi
for name in $first; do
  [ -f "$work/dist/$name" ] || continue
  if cmp -s "$dist/$name" "$work/dist/$name"; then
    echo "  ok   $name: the same $(stat -c %s "$dist/$name") bytes ($(sha256sum <"$dist/$name" | cut -c1-16)…)"
    passed=$((passed + 1))
    continue
  fi
  echo "  FAIL $name differs: $(cmp "$dist/$name" "$work/dist/$name" 2>&1 | head -n1)"
  failed=$((failed + 1))
  unpack "$dist/$name" "$work/diff/first/$name" 2>/dev/null || true
  unpack "$work/dist/$name" "$work/diff/second/$name" 2>/dev/null || true
  diff -rq "$work/diff/first/$name" "$work/diff/second/$name" | sed 's/^/       /' | head -n 20 || true
  diff <(listing "$dist/$name" 2>&1) <(listing "$work/dist/$name" 2>&1) | sed 's/^/       /' | head -n 20 || true
done
echo "rebuild: $passed passed, $failed failed ($(($(date +%s) - started))s)"
[ "$failed" -eq 0 ]

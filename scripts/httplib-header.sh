#!/usr/bin/env bash
# Prints a directory holding cpp-httplib's single header httplib.h, taken from
# Debian's own source package (pass it to CMake as VEXA_HTTPLIB_INCLUDE).
#
# Debian's -dev package ships a split header whose code lives in a prebuilt
# shared library. A build with a sanitizer that must see every memory access
# (ThreadSanitizer) needs that code compiled with the rest, as the single
# header is. Cached in
#   ${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/httplib/<key>
# where <key> covers the source version and this script.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=debian-source.sh
. "$root/scripts/debian-source.sh"

"$root/scripts/install-deps.sh"
debsrc_ensure_lists
version="$(debsrc_version cpp-httplib)"
key="$( { echo "$version"; cat "$0"; } | sha256sum | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/httplib"
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix/include"
  exit 0
fi

echo "httplib-header: fetching cpp-httplib $version" >&2
rm -rf "$prefix" "$prefix.work"
src="$(debsrc_fetch cpp-httplib "$version" "$prefix.work")"
if ! grep -q 'class ClientImpl' "$src/httplib.h" 2>/dev/null; then
  echo "httplib-header: cpp-httplib source has no single httplib.h" >&2
  exit 1
fi
mkdir -p "$prefix/include"
cp "$src/httplib.h" "$prefix/include/"
echo "$version" >"$prefix/.complete"
rm -rf "$prefix.work"
echo "$prefix/include"

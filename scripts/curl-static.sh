#!/usr/bin/env bash
# Builds a small static libcurl for this machine and prints its install prefix
# (pass it to CMake as VEXA_CURL_PREFIX). The prefix also holds
#   httplib/   cpp-httplib's whole code, split by its own split.py into
#              httplib.h and httplib.cc, which the build compiles once with its
#              own flags (a static program needs no libcpp-httplib.so, and a
#              ThreadSanitizer build sees all of it); Debian ships only a split
#              header whose code lives in that shared library, and the single
#              header would compile all of it again in every file including it;
#   fmt/       a static {fmt}, which Debian ships as a shared library only; its
#              header-only form would likewise be compiled in every file that
#              formats;
#   nghttp2/   a static nghttp2 (the library alone), which libcurl speaks
#              HTTP/2 with; Debian ships it as a shared library only.
#
# The system's libcurl brings some thirty shared libraries for protocols and
# features vexa-mcp never uses (LDAP, SSH, RTMP, Kerberos, IDN, PSL, GnuTLS via
# RTMP, ...). Loading them costs start-up time and about 6 MB of resident
# memory in every running server. This one speaks HTTP/1.1 and HTTP/2 (over
# TLS with OpenSSL, or plain HTTP) and nothing else. It is built from Debian's own source package and cached in
#   ${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/curl-static/<key>
# where <key> covers the source versions, the compiler, this script and
# debian-source.sh, so a warm run rebuilds nothing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=debian-source.sh
. "$root/scripts/debian-source.sh"

"$root/scripts/install-deps.sh"
debsrc_ensure_lists
version="$(debsrc_version curl)"
httplib_version="$(debsrc_version cpp-httplib)"
fmt_version="$(debsrc_version fmtlib)"
nghttp2_version="$(debsrc_version nghttp2)"
compiler="$(c++ --version | head -n1) / $(cmake --version | head -n1) / openssl $(dpkg-query -W -f='${Version}' libssl-dev)"
key="$( { echo "$version $httplib_version $fmt_version $nghttp2_version"; echo "$compiler"; cat "$0" "$root/scripts/debian-source.sh"; } |
  sha256sum | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/curl-static"
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

echo "curl-static: building curl $version into $prefix" >&2
rm -rf "$prefix" "$prefix.work"
# Where the libraries were built stays out of them (curl's messages name its
# source files by __FILE__), so that a program linked with them does not
# depend on the user or directory that filled the cache.
map="-ffile-prefix-map=$prefix.work=."
nghttp2_src="$(debsrc_fetch nghttp2 "$nghttp2_version" "$prefix.work/nghttp2")"
CFLAGS="$map" debsrc_cmake_install "$nghttp2_src" "$prefix.work/nghttp2-build" -DCMAKE_INSTALL_PREFIX="$prefix/nghttp2" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON "${debsrc_nghttp2_options[@]}"
src="$(debsrc_fetch curl "$version" "$prefix.work/src")"
CFLAGS="$map" debsrc_cmake_install "$src" "$prefix.work/build" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON "${debsrc_curl_options[@]}" -DCURL_USE_OPENSSL=ON \
  -DENABLE_THREADED_RESOLVER=ON -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/nghttp2/include" \
  -DNGHTTP2_LIBRARY="$prefix/nghttp2/lib/libnghttp2.a"
httplib_src="$(debsrc_fetch cpp-httplib "$httplib_version" "$prefix.work/httplib")"
debsrc_split_httplib "$httplib_src" "$prefix/httplib"
fmt_src="$(debsrc_fetch fmtlib "$fmt_version" "$prefix.work/fmt")"
CXXFLAGS="$map" debsrc_cmake_install "$fmt_src" "$prefix.work/fmt-build" -DCMAKE_INSTALL_PREFIX="$prefix/fmt" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
echo "$version / cpp-httplib $httplib_version / fmt $fmt_version / nghttp2 $nghttp2_version / $compiler" >"$prefix/.complete"
rm -rf "$prefix.work"
echo "curl-static: done" >&2
echo "$prefix"

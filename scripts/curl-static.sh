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
# where <key> covers the source version, the compiler and this script, so a
# warm run rebuilds nothing.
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
key="$( { echo "$version $httplib_version $fmt_version $nghttp2_version"; echo "$compiler"; cat "$0"; } | sha256sum | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/curl-static"
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

echo "curl-static: building curl $version into $prefix" >&2
rm -rf "$prefix" "$prefix.work"
nghttp2_src="$(debsrc_fetch nghttp2 "$nghttp2_version" "$prefix.work/nghttp2")"
cmake -S "$nghttp2_src" -B "$prefix.work/nghttp2-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix/nghttp2" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF >/dev/null
ninja -C "$prefix.work/nghttp2-build" -j2 install >/dev/null
src="$(debsrc_fetch curl "$version" "$prefix.work/src")"
cmake -S "$src" -B "$prefix.work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCURL_USE_OPENSSL=ON -DHTTP_ONLY=ON -DENABLE_THREADED_RESOLVER=ON \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP3=OFF -DUSE_QUICHE=OFF \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/nghttp2/include" -DNGHTTP2_LIBRARY="$prefix/nghttp2/lib/libnghttp2.a" \
  -DUSE_MSH3=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_ALTSVC=ON \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF >/dev/null
ninja -C "$prefix.work/build" -j2 install >/dev/null
httplib_src="$(debsrc_fetch cpp-httplib "$httplib_version" "$prefix.work/httplib")"
if ! grep -q 'class ClientImpl' "$httplib_src/httplib.h" 2>/dev/null; then
  echo "curl-static: cpp-httplib $httplib_version has no single httplib.h" >&2
  exit 1
fi
python3 "$httplib_src/split.py" -o "$prefix/httplib" >/dev/null
fmt_src="$(debsrc_fetch fmtlib "$fmt_version" "$prefix.work/fmt")"
cmake -S "$fmt_src" -B "$prefix.work/fmt-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix/fmt" \
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON >/dev/null
ninja -C "$prefix.work/fmt-build" -j2 install >/dev/null
echo "$version / cpp-httplib $httplib_version / fmt $fmt_version / nghttp2 $nghttp2_version / $compiler" >"$prefix/.complete"
rm -rf "$prefix.work"
echo "curl-static: done" >&2
echo "$prefix"

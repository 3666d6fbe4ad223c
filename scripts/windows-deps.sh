#!/usr/bin/env bash
# Builds the libraries the Windows x86-64 cross-build needs and prints the
# install prefix that holds them (pass it to CMake as VEXA_WINDOWS_DEPS).
#
# Debian ships these libraries for Linux only, so they are built here from
# Debian's own source packages (apt-get source) with the MinGW-w64 -posix
# toolchain in cmake/mingw-w64-x86_64.cmake:
#   curl          static libcurl, Schannel TLS, HTTP and HTTPS only, HTTP/2
#                 through nghttp2
#   nghttp2       the library alone, static
#   openssl       static libssl and libcrypto, in openssl/, for the tests only:
#                 they make certificates and run TLS servers of their own (the
#                 program itself uses the system's Schannel and CNG)
#   cpp-httplib   its whole code, split by its own split.py into
#                 include/httplib.h and include/httplib.cc, which the build
#                 compiles once (the -dev package ships a split header whose
#                 code lives in a Linux-only library)
#   googletest    gtest and gmock, static
#   fmtlib        static
#   nlohmann-json3   headers and CMake package
# tl-expected is one header, copied from the installed libexpected-dev (its
# source package is not always on the mirrors).
# The result is cached outside the repository in
#   ${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/windows-deps/<key>
# where <key> covers the source versions, the compiler version and this
# script and the toolchain file, so a warm run rebuilds nothing.
#
# Needs root (or sudo) the first time: installs the Debian packages and adds a
# deb-src entry for bookworm when the machine has none.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
log() { echo "windows-deps: $*" >&2; }

"$root/scripts/install-deps.sh" --windows

# shellcheck source=debian-source.sh
. "$root/scripts/debian-source.sh"
sources=(curl nghttp2 openssl cpp-httplib googletest fmtlib nlohmann-json3)

debsrc_ensure_lists
declare -A version
versions=""
for s in "${sources[@]}"; do
  version[$s]="$(debsrc_version "$s")"
  versions+="$s=${version[$s]} "
done
versions+="libexpected-dev=$(dpkg-query -W -f='${Version}' libexpected-dev) "
compiler="$(x86_64-w64-mingw32-g++-posix --version | head -n1)"
key="$( { echo "$versions"; echo "$compiler"; cat "$0" "$toolchain" "$root/scripts/debian-source.sh"; } |
  sha256sum | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/windows-deps"
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log "building into $prefix ($versions)"
rm -rf "$prefix" "$prefix.work"
mkdir -p "$prefix/include" "$prefix.work"
work="$prefix.work"
cd "$work"
for s in "${sources[@]}"; do
  dir="$(debsrc_fetch "$s" "${version[$s]}" "$work/$s")"
  ln -s "$dir" "$work/$s.src"
done

# Where the libraries were built stays out of them (curl's messages name its
# source files by __FILE__), so that a program linked with them does not
# depend on the user or directory that filled the cache.
map="-ffile-prefix-map=$work=."
cmake_build() {  # name, source dir, options...; $cflags: more C compiler flags
  local name="$1" dir="$2"
  shift 2
  CFLAGS="$map${cflags:+ $cflags}" CXXFLAGS="$map" \
    debsrc_cmake_install "$dir" "$work/build-$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVEXA_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
}

# MinGW has both clock_gettime and GetTickCount64, and nghttp2 1.52 fails to
# link when it finds both: it is told to use Windows' own clock.
cmake_build nghttp2 "$work/nghttp2.src" "${debsrc_nghttp2_options[@]}" -DHAVE_CLOCK_GETTIME=0
# nghttp2's header declares its functions as imported from a DLL unless told
# the library is static.
cflags=-DNGHTTP2_STATICLIB cmake_build curl "$work/curl.src" "${debsrc_curl_options[@]}" \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DUSE_WIN32_IDN=OFF -DENABLE_UNIX_SOCKETS=OFF
# OpenSSL for the tests' own certificates and TLS servers; the program uses
# Schannel and CNG.
debsrc_openssl_install "$work/openssl.src" "$prefix/openssl" mingw64 \
  CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
  RC=x86_64-w64-mingw32-windres
cmake_build googletest "$work/googletest.src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
cmake_build fmt "$work/fmtlib.src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
cmake_build nlohmann "$work/nlohmann-json3.src" -DJSON_BuildTests=OFF -DJSON_Install=ON
# Header-only: the headers are all that is needed.
mkdir -p "$prefix/include/tl"
cp "$(dpkg -L libexpected-dev | grep '/tl/expected.hpp$' | head -n1)" "$prefix/include/tl/"
debsrc_split_httplib "$work/cpp-httplib.src" "$prefix/include"

echo "$versions / $compiler" >"$prefix/.complete"
cd "$cache"
rm -rf "$work"
log "done"
echo "$prefix"

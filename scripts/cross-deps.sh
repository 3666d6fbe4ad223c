#!/usr/bin/env bash
# Builds the libraries a cross-build of vexa-mcp links for TARGET and prints
# the install prefix that holds them (pass it to CMake as VEXA_CROSS_DEPS,
# with the target's toolchain file).
#   scripts/cross-deps.sh linux-aarch64    Debian's aarch64 GCC 12
#   scripts/cross-deps.sh macos-arm64      Zig's clang (scripts/zig-toolchain.sh),
#   scripts/cross-deps.sh macos-x86_64     for Apple silicon and Intel Macs
#
# Everything comes from Debian's own source packages (apt-get source), built
# with the target's toolchain:
#   openssl       static libcrypto and libssl (the libraries only)
#   nghttp2       static libnghttp2 (the library only), for HTTP/2
#   curl          static libcurl: OpenSSL and nghttp2, HTTP and HTTPS only
#   fmtlib        static {fmt}, in fmt/
#   cpp-httplib   its whole code, split by its own split.py into
#                 httplib/httplib.h and httplib.cc, which the build compiles once
#   googletest    gtest and gmock, static, for the test binary
#   nlohmann-json3   headers and CMake package
# and tl-expected's header and CMake package, copied from the installed
# libexpected-dev (one header; its source package is not always on the
# mirrors). The layout is the one VEXA_CURL_PREFIX names, so the prefix also
# serves as the static libcurl's.
#
# A target is one block below: its toolchain file, the install-deps set that
# brings its compiler, OpenSSL's Configure target and compiler settings, and
# the options every CMake project gets. The result is cached outside the
# repository in
#   ${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/cross-deps/<target>-<key>
# where <key> covers the source versions, the compiler version, this script,
# the toolchain file and debian-source.sh, so a warm run rebuilds nothing.
#
# Needs root (or sudo) the first time: installs the Debian packages and adds a
# deb-src entry for bookworm when the machine has none.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: cross-deps.sh TARGET (linux-aarch64, macos-arm64, macos-x86_64)}"
log() { echo "cross-deps: $*" >&2; }

cmake_options=()
# libcurl's own options for the target.
curl_options=()
# Directories put in front of PATH for OpenSSL's build.
openssl_path=""
# Files besides this script and the toolchain file whose contents the cache key covers.
key_files=()
# Changes a target needs in the unpacked sources, run before anything is built.
patch_sources() { :; }
case "$target" in
  linux-aarch64)
    toolchain="$root/cmake/aarch64-linux-gnu.cmake"
    deps_set=--aarch64
    compiler_version() { aarch64-linux-gnu-g++ --version | head -n1; }
    # -isysroot: the cross C library's headers, never the build machine's
    # /usr/include (the toolchain file does the same for CMake projects). The
    # configuration directory is Debian's, as for the x86-64 program.
    openssl_configure=(linux-aarch64 CC=aarch64-linux-gnu-gcc AR=aarch64-linux-gnu-ar
      RANLIB=aarch64-linux-gnu-ranlib -isysroot /usr/aarch64-linux-gnu --openssldir=/usr/lib/ssl)
    ;;
  macos-arm64 | macos-x86_64)
    arch=aarch64
    openssl_target=darwin64-arm64-cc
    if [ "$target" = macos-x86_64 ]; then
      arch=x86_64
      openssl_target=darwin64-x86_64-cc
    fi
    zig="$("$root/scripts/zig-toolchain.sh")"
    toolchain="$root/cmake/$arch-macos.cmake"
    key_files=("$root/cmake/zig-macos.cmake")
    deps_set=--node
    # The toolchain's directory name covers its lock files and wrappers.
    compiler_version() { echo "zig $("$zig/bin/zig" version) ($zig)"; }
    # /etc/ssl is where macOS keeps its bundle of certificate authorities
    # (cert.pem), OpenSSL's default CA file under this directory. Random
    # bytes come from getentropy(), which every macOS since 10.12 has, rather
    # than CommonCrypto's CCRandomGenerateBytes, whose header only Apple's SDK
    # carries.
    # The compiler is named, not given by path, so that OpenSSL's version
    # text names nothing of this machine.
    openssl_configure=("$openssl_target" CC="$arch-macos-cc" AR=zig-ar RANLIB=zig-ranlib
      --openssldir=/etc/ssl -DOPENSSL_NO_APPLE_CRYPTO_RANDOM)
    openssl_path="$zig/bin:"
    cmake_options=(-DVEXA_ZIG="$zig")
    # libcurl's default bundle is the one of the machine that builds it unless
    # told otherwise; the program names the bundle it finds at run time, and
    # this is where it finds it on a Mac.
    curl_options=(-DCURL_CA_BUNDLE=/etc/ssl/cert.pem -DCURL_CA_PATH=none)
    # On macOS libcurl calls SCDynamicStoreCopyProxies before each lookup, so
    # that an IPv4 address literal gets its NAT64 form on IPv6-only networks;
    # that takes the SystemConfiguration and CoreFoundation frameworks, which
    # only Apple's SDK has. Without it such a literal is dialled as it is
    # (host names, like the backend's, resolve as usual).
    patch_sources() {
      sed -i 's/^\(#  *define CURL_OSX_CALL_COPYPROXIES 1\)$/\/* \1 *\//' "$work/curl.src/lib/curl_setup.h"
      sed -i 's/^\(  if(CMAKE_SYSTEM_NAME STREQUAL "Darwin" AND NOT ENABLE_ARES)\)$/  if(FALSE) # \1/' \
        "$work/curl.src/CMakeLists.txt"
      if grep -q '^# *define CURL_OSX_CALL_COPYPROXIES' "$work/curl.src/lib/curl_setup.h" ||
        ! grep -q '^  if(FALSE) # ' "$work/curl.src/CMakeLists.txt"; then
        log "curl's source no longer has the lines left out for macOS"
        return 1
      fi
    }
    ;;
  *)
    echo "cross-deps: unknown target $target (known: linux-aarch64, macos-arm64, macos-x86_64)" >&2
    exit 2
    ;;
esac

"$root/scripts/install-deps.sh" "$deps_set"

# shellcheck source=debian-source.sh
. "$root/scripts/debian-source.sh"
sources=(openssl nghttp2 curl fmtlib cpp-httplib googletest nlohmann-json3)

debsrc_ensure_lists
declare -A version
versions=""
for s in "${sources[@]}"; do
  version[$s]="$(debsrc_version "$s")"
  versions+="$s=${version[$s]} "
done
versions+="libexpected-dev=$(dpkg-query -W -f='${Version}' libexpected-dev) "
compiler="$(compiler_version)"
key="$( { echo "$target $versions"; echo "$compiler"; cat "$0" "$toolchain" "${key_files[@]}" "$root/scripts/debian-source.sh"; } |
  sha256sum | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vexa-mcp/cross-deps"
prefix="$cache/$target-$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log "building $target into $prefix ($versions)"
started=$(date +%s)
rm -rf "$prefix" "$prefix.work"
work="$prefix.work"
mkdir -p "$prefix" "$work"
for s in "${sources[@]}"; do
  ln -s "$(debsrc_fetch "$s" "${version[$s]}" "$work/$s")" "$work/$s.src"
done
patch_sources

# Where the libraries were built stays out of them (curl's and nghttp2's
# messages name their source files by __FILE__), so that a program linked
# with them does not depend on the user or directory that filled the cache.
map="-ffile-prefix-map=$work=."
cmake_build() {  # name, source dir, options...
  local name="$1" dir="$2"
  shift 2
  CFLAGS="$map" CXXFLAGS="$map" debsrc_cmake_install "$dir" "$work/build-$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVEXA_CROSS_DEPS="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    "${cmake_options[@]}" "$@"
}

PATH="$openssl_path$PATH" debsrc_openssl_install "$work/openssl.src" "$prefix" "${openssl_configure[@]}"
cmake_build nghttp2 "$work/nghttp2.src" -DCMAKE_INSTALL_PREFIX="$prefix" "${debsrc_nghttp2_options[@]}"
cmake_build curl "$work/curl.src" -DCMAKE_INSTALL_PREFIX="$prefix" "${debsrc_curl_options[@]}" \
  -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON -DUSE_NGHTTP2=ON \
  -DENABLE_THREADED_RESOLVER=ON "${curl_options[@]}"
cmake_build fmt "$work/fmtlib.src" -DCMAKE_INSTALL_PREFIX="$prefix/fmt" -DFMT_DOC=OFF -DFMT_TEST=OFF \
  -DFMT_INSTALL=ON
cmake_build googletest "$work/googletest.src" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON \
  -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
cmake_build nlohmann "$work/nlohmann-json3.src" -DCMAKE_INSTALL_PREFIX="$prefix" -DJSON_BuildTests=OFF \
  -DJSON_Install=ON
debsrc_split_httplib "$work/cpp-httplib.src" "$prefix/httplib"
# Header-only and the same for every target: the installed package's header
# and CMake files, which find the header relative to where they are.
mkdir -p "$prefix/include/tl" "$prefix/share/cmake"
cp "$(dpkg -L libexpected-dev | grep '/tl/expected.hpp$' | head -n1)" "$prefix/include/tl/"
cp -r "$(dirname "$(dpkg -L libexpected-dev | grep '/tl-expected-config.cmake$' | head -n1)")" \
  "$prefix/share/cmake/"

echo "$target / $versions / $compiler" >"$prefix/.complete"
cd "$cache"
rm -rf "$work"
log "done in $(($(date +%s) - started))s"
echo "$prefix"

# Functions for building libraries from Debian's own source packages; sourced
# by the scripts that build them. Needs root (or sudo) for the first deb-src
# entry and apt's lists.

debsrc_sudo() { if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi; }
debsrc_apt=(apt-get -o DPkg::Lock::Timeout=900 -qq)

# Adds a deb-src entry for bookworm when the machine has none.
debsrc_ensure_lists() {
  if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  echo "debian-source: adding a deb-src entry for bookworm" >&2
  debsrc_sudo tee /etc/apt/sources.list.d/vexa-deb-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  debsrc_sudo "${debsrc_apt[@]}" update
}

# The newest version of source package $1 (apt's lists are refreshed once if
# it is unknown); fails when there is none.
debsrc_version() {
  local v
  v="$(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n1)"
  if [ -z "$v" ]; then
    debsrc_sudo "${debsrc_apt[@]}" update
    v="$(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n1)"
  fi
  [ -n "$v" ] || { echo "debian-source: no source package $1" >&2; return 1; }
  echo "$v"
}

# Unpacks source package $1 at version $2 under directory $3 and prints the
# unpacked tree's path.
debsrc_fetch() {
  local name="$1" version="$2" into="$3" dir
  mkdir -p "$into"
  # apt-get source as root cannot drop to the _apt user for the download.
  (cd "$into" && "${debsrc_apt[@]}" source --only-source "$name=$version" 2>&1 |
    grep -v -e 'sandbox' -e 'unsandboxed' -e '^dpkg-source: info' -e '^gpgv:' -e 'signature' >&2 || true)
  dir="$(find "$into" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  [ -n "$dir" ] || { echo "debian-source: apt-get source $name failed" >&2; return 1; }
  echo "$dir"
}

# What every static libcurl of the project leaves out, whatever its TLS
# library: vexa-mcp speaks HTTP and HTTPS and nothing else. The scripts add
# the TLS library and their platform's own options.
debsrc_curl_options=(
  -DBUILD_SHARED_LIBS=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_NTLM=ON
  -DCURL_DISABLE_ALTSVC=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
  -DUSE_NGHTTP3=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF
)

# nghttp2's library alone, static, for libcurl's HTTP/2.
debsrc_nghttp2_options=(
  -DCMAKE_INSTALL_LIBDIR=lib -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
  -DENABLE_DOC=OFF
)

# Configures the CMake project in $1, builds it in $2 and installs it; the
# other arguments are options. Release, static, quiet unless it fails.
debsrc_cmake_install() {
  local src="$1" build="$2"
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF "$@" \
    >"$build.log" 2>&1 || { cat "$build.log" >&2; return 1; }
  ninja -C "$build" -j2 install >>"$build.log" 2>&1 || { tail -n 60 "$build.log" >&2; return 1; }
}

# Splits cpp-httplib's single header in source tree $1 with its own split.py
# into httplib.h and httplib.cc in directory $2, which a build compiles once.
debsrc_split_httplib() {
  if ! grep -q 'class ClientImpl' "$1/httplib.h" 2>/dev/null; then
    echo "debian-source: cpp-httplib in $1 has no single httplib.h" >&2
    return 1
  fi
  python3 "$1/split.py" -o "$2" >/dev/null
}

# Builds OpenSSL's two static libraries from source tree $1 and installs them
# with their headers (not its command-line program, tests, documents or
# loadable modules) into directory $2; the other arguments go to its
# Configure: the target, the compiler, --openssldir. Every program linked
# with it carries what OpenSSL says of itself: the directories it names
# (ENGINESDIR, MODULESDIR) are a system's, under /usr, rather than $2, its
# "built on" date is the source package's, and the compiler's flags hold no
# path of the build (its files are compiled by relative names). Quiet unless
# it fails.
debsrc_openssl_install() {
  local src="$1" into="$2" root="$1.root" date
  shift 2
  date="$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)"
  (cd "$src" && perl ./Configure "$@" --prefix=/usr --libdir=lib no-shared no-tests no-module &&
    SOURCE_DATE_EPOCH="$date" make -j2 build_libs && make DESTDIR="$root" install_dev) \
    >"$src.log" 2>&1 || { tail -n 60 "$src.log" >&2; return 1; }
  mkdir -p "$into"
  cp -a "$root/usr/." "$into/"
  sed -i "s|^prefix=/usr\$|prefix=$into|" "$into"/lib/pkgconfig/*.pc
}

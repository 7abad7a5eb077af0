#!/usr/bin/env bash
# Installs everything Torvane needs to build and test on Debian 12, as root:
#  - Debian packages for the native build, the tests and the test worlds;
#  - yggdrasil and wireguard-go from bookworm-backports (only those two);
#  - Debian source packages (lwip for both targets; libsodium, minizip and
#    qr-code-generator for Windows) and static MinGW-w64 builds of the Windows
#    libraries;
#  - one OpenSSL for everything, on both targets: 3.5 from Debian trixie's
#    source package (its QUIC client) with the project's patch from
#    scripts/patches, built static for Linux ($CACHE/native) and Windows, and
#    libssh2 (bookworm's source with the project's patch) built against it
#    for both, so that no process ever holds two OpenSSL versions.
# Everything built goes to $TORVANE_CACHE (default /var/cache/torvane), and
# so does ccache's folder for the project's own builds ($TORVANE_CACHE/ccache,
# at most $TORVANE_CCACHE_SIZE, default 2G: all five presets take about 300M).
# Idempotent: each step leaves a stamp keyed by what it built from, so a
# second run only checks and returns.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${TORVANE_CACHE:-/var/cache/torvane}
JOBS=${JOBS:-$(nproc)}
TRIPLE=x86_64-w64-mingw32
PREFIX=$CACHE/mingw
NATIVE=$CACHE/native
SRC=$CACHE/src
BUILD=$CACHE/build
LOGS=$CACHE/logs
STAMPS=$CACHE/stamps
TOOLCHAIN=$HERE/cmake/mingw64.cmake
mkdir -p "$PREFIX/include" "$PREFIX/lib" "$NATIVE" "$SRC" "$BUILD" "$LOGS" "$STAMPS"

APT=(apt-get -q -o DPkg::Lock::Timeout=1200 -o Acquire::Retries=3)
export DEBIAN_FRONTEND=noninteractive

NATIVE_PKGS=(
  build-essential g++ cmake ninja-build pkgconf make perl dpkg-dev git
  clang libclang-rt-14-dev clang-format-14 ccache
  libsodium-dev zlib1g-dev libminizip-dev libasio-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  autoconf automake libtool
  wine wine64 fonts-wine xvfb x11-apps imagemagick
  iproute2 iptables nftables iputils-ping openssh-server openssh-client wireguard-tools
  iperf3 curl tcpdump dnsmasq-base bind9-dnsutils procps psmisc python3 time gdb
  systemd-container mmdebstrap socat apt-utils gnupg util-linux
  nsis libqrcodegencpp-dev zbar-tools
)
BACKPORTS_PKGS=(yggdrasil wireguard-go)
SRC_PKGS=(lwip libsodium libssh2 minizip qr-code-generator)
# OpenSSL comes from trixie, pinned: the patch is made for this version. Only
# its source is used (trixie's deb-src entry brings no binary package).
OPENSSL_VERSION=3.5.7-1~deb13u2
OPENSSL_PATCH=$HERE/scripts/patches/openssl-quic-client-without-alpn.patch
# libssh2 (bookworm) with the project's patch: whether an exit status came.
LIBSSH2_PATCH=$HERE/scripts/patches/libssh2-exit-status-received.patch

log() { printf '[setup %(%H:%M:%S)T] %s\n' -1 "$*"; }

# step NAME KEY FUNCTION: runs FUNCTION unless the stamp for NAME holds KEY.
step() {
  local name=$1 key=$2 fn=$3 t0=$SECONDS
  if [[ -f $STAMPS/$name && "$(cat "$STAMPS/$name")" == "$key" ]]; then
    return 0
  fi
  log "$name ..."
  # A subshell waited for, so that set -e holds inside the function.
  ( set -euo pipefail; "$fn" ) >"$LOGS/$name.log" 2>&1 &
  if ! wait $!; then
    log "$name FAILED; end of $LOGS/$name.log:"; tail -n 40 "$LOGS/$name.log"; exit 1
  fi
  echo "$key" >"$STAMPS/$name"
  log "$name done in $((SECONDS - t0)) s"
}

installed() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c 'install ok installed' || true; }

# Package installs must not start services on the host (sshd, iperf3, yggdrasil).
with_no_services() {
  local made=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; made=1
  fi
  local rc=0
  "$@" || rc=$?
  if ((made)); then rm -f /usr/sbin/policy-rc.d; fi
  return $rc
}

# The Debian mirror this machine already uses: the first URIs of its deb822
# Debian sources, else the first deb line of sources.list. The project names
# no mirror of its own.
debian_mirror() {
  local f uri=
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    uri=$(awk '/^URIs:/{for(i=2;i<=NF;i++) if($i !~ /security/){print $i; exit}}' "$f")
    [[ -n $uri ]] && break
  done
  if [[ -z $uri && -f /etc/apt/sources.list ]]; then
    uri=$(awk '$1=="deb"{for(i=2;i<=NF;i++) if($i ~ /^[a-z+]+:\/\//){print $i; exit}}' /etc/apt/sources.list | grep -v security | head -n1)
  fi
  [[ -n $uri ]] || { echo "no Debian mirror in this machine's apt configuration" >&2; return 1; }
  echo "${uri%/}"
}

# deb822 entry for SUITE of TYPE (deb or deb-src) on this machine's mirror.
write_source() {
  local file=$1 type=$2 suite=$3 mirror
  mirror=$(debian_mirror)
  cat >"$file" <<SRCS
Types: $type
URIs: $mirror
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRCS
}

ensure_sources() {
  local changed=0
  if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    write_source /etc/apt/sources.list.d/torvane-backports.sources deb bookworm-backports
    changed=1
  fi
  if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    write_source /etc/apt/sources.list.d/torvane-src.sources deb-src bookworm
    changed=1
  fi
  if ! grep -rqsE '^Types:.*deb-src' /etc/apt/sources.list.d/torvane-trixie-src.sources; then
    write_source /etc/apt/sources.list.d/torvane-trixie-src.sources deb-src "trixie trixie-updates"
    changed=1
  fi
  return $changed
}

packages() {
  local need=0
  ensure_sources || need=1
  (( $(installed "${NATIVE_PKGS[@]}" "${BACKPORTS_PKGS[@]}") == ${#NATIVE_PKGS[@]} + ${#BACKPORTS_PKGS[@]} )) || need=1
  [[ -n $(apt-cache showsrc lwip 2>/dev/null | head -1) ]] || need=1
  apt-cache showsrc openssl 2>/dev/null | grep -qxF "Version: $OPENSSL_VERSION" || need=1
  ((need)) || return 0
  "${APT[@]}" update
  with_no_services "${APT[@]}" install -y --no-install-recommends "${NATIVE_PKGS[@]}"
  # Only these two come from backports; nothing else is upgraded.
  with_no_services "${APT[@]}" install -y --no-install-recommends \
    "${BACKPORTS_PKGS[@]/%//bookworm-backports}"
}

srcdir() { ls -d "$SRC/$1"-[0-9]* 2>/dev/null | sort -V | tail -n1; }

sources() {
  cd "$SRC"
  local p dsc dir
  for p in "${SRC_PKGS[@]}"; do
    ls "$SRC"/${p}_*.dsc >/dev/null 2>&1 || "${APT[@]}" source --download-only "$p/bookworm"
    dsc=$(ls "$SRC"/${p}_*.dsc | sort -V | tail -n1)
    dir=$(awk '/^Source:/{s=$2} /^Version:/{v=$2} END{sub(/-[^-]*$/,"",v); sub(/^[0-9]+:/,"",v); print s"-"v}' "$dsc")
    [[ -d $SRC/$dir ]] || dpkg-source -x "$dsc" "$SRC/$dir"
  done
  ln -sfn "$(srcdir lwip)" "$SRC/lwip"
}

# OpenSSL's source, unpacked fresh (Debian's patches applied by dpkg-source)
# and then the project's patch, into $SRC/openssl-patched.
openssl_source() {
  cd "$SRC"
  local dsc=openssl_${OPENSSL_VERSION#*:}.dsc
  if [[ ! -f $dsc ]]; then
    "${APT[@]}" source --download-only "openssl=$OPENSSL_VERSION" || {
      echo "cannot download openssl $OPENSSL_VERSION's source from trixie: is the version still on this machine's mirror?" >&2
      return 1
    }
  fi
  rm -rf "$SRC/openssl-patched"
  dpkg-source -x "$dsc" "$SRC/openssl-patched"
  patch -d "$SRC/openssl-patched" -p1 --forward <"$OPENSSL_PATCH"
}

# libssh2's source with the project's patch, into $SRC/libssh2-patched.
libssh2_source() {
  rm -rf "$SRC/libssh2-patched"
  dpkg-source -x "$(ls "$SRC"/libssh2_*.dsc | sort -V | tail -n1)" "$SRC/libssh2-patched"
  patch -d "$SRC/libssh2-patched" -p1 --forward <"$LIBSSH2_PATCH"
}

cross_env() {
  export CC=$TRIPLE-gcc-posix CXX=$TRIPLE-g++-posix AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib
  export RC=$TRIPLE-windres WINDRES=$TRIPLE-windres
  export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig:/usr/$TRIPLE/lib/pkgconfig
  unset PKG_CONFIG_PATH
}

# The Windows programs run elevated, so nothing the user's environment names
# may be loaded into them: no-dso leaves the library without a way to load a
# module or engine at all, and the folders compiled in (configuration, engines,
# modules) are one that only administrators can create instead of paths of
# this machine, which Windows would read as folders on the current drive.
# The programs also skip the configuration file (OPENSSL_INIT_NO_LOAD_CONFIG).
OPENSSL_WIN_DIR="C:/Program Files/Common Files/SSL"
OPENSSL_WIN_OPTS="no-dso"
openssl() {
  cross_env
  local b=$BUILD/openssl; rm -rf "$b"; mkdir -p "$b"; cd "$b"
  perl "$SRC/openssl-patched/Configure" mingw64 no-shared no-tests no-module no-docs $OPENSSL_WIN_OPTS \
    --libdir=lib --openssldir=C:/ProgramData/Torvane/ssl --prefix="$PREFIX"
  make -j"$JOBS" build_libs OPENSSLDIR="$OPENSSL_WIN_DIR" ENGINESDIR="$OPENSSL_WIN_DIR/engines-3" \
    MODULESDIR="$OPENSSL_WIN_DIR/ossl-modules"
  make install_dev OPENSSLDIR="$OPENSSL_WIN_DIR" ENGINESDIR="$OPENSSL_WIN_DIR/engines-3" \
    MODULESDIR="$OPENSSL_WIN_DIR/ossl-modules"
  echo "$OSSLWK" >"$STAMPS/openssl-hardened"
}

# The same OpenSSL for the Linux build. No system configuration file is read
# (its own empty openssldir), so the library behaves the same everywhere.
openssl_native() {
  local b=$BUILD/openssl-native; rm -rf "$b"; mkdir -p "$b"; cd "$b"
  env -u CC -u CXX -u AR -u RANLIB perl "$SRC/openssl-patched/Configure" linux-x86_64 \
    no-shared no-tests no-module no-docs \
    --libdir=lib --openssldir="$NATIVE/ssl" --prefix="$NATIVE"
  make -j"$JOBS" build_libs
  make install_dev
}

libsodium() {
  cross_env
  local s; s=$(srcdir libsodium)
  # Debian's orig tarball has no generated configure script.
  [[ -x $s/configure ]] || (cd "$s" && autoreconf -fi)
  local b=$BUILD/libsodium; rm -rf "$b"; mkdir -p "$b"; cd "$b"
  "$s/configure" --host=$TRIPLE --prefix="$PREFIX" --disable-shared --enable-static \
    --disable-dependency-tracking --with-pic=no
  make -j"$JOBS"
  make install
}

cmake_cross() {
  local s=$1 b=$2; shift 2
  rm -rf "$b"
  cmake -S "$s" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DTORVANE_MINGW_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$b" -j "$JOBS"
  cmake --install "$b"
}

libssh2() {
  cmake_cross "$SRC/libssh2-patched" "$BUILD/libssh2" -DCRYPTO_BACKEND=OpenSSL \
    -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=TRUE -DENABLE_ZLIB_COMPRESSION=ON \
    -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF
  echo "$L2WK" >"$STAMPS/libssh2-patched"
}

libssh2_native() {
  local b=$BUILD/libssh2-native
  rm -rf "$b"
  cmake -S "$SRC/libssh2-patched" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$NATIVE" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCRYPTO_BACKEND=OpenSSL \
    -DOPENSSL_ROOT_DIR="$NATIVE" -DOPENSSL_USE_STATIC_LIBS=TRUE -DENABLE_ZLIB_COMPRESSION=ON \
    -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF
  cmake --build "$b" -j "$JOBS"
  cmake --install "$b"
  echo "$L2NK" >"$STAMPS/libssh2-native-patched"
}

# minizip's ZIP reader (and its writer, which only tests use) as one static
# archive, against libz-mingw-w64-dev's zlib. Debian's build also adds mztools
# and iowin32; nothing here needs them.
minizip() {
  cross_env
  local s b=$BUILD/minizip f
  s=$(srcdir minizip)
  rm -rf "$b"; mkdir -p "$b"; cd "$b"
  for f in ioapi unzip zip; do
    "$CC" -O2 -c "$s/$f.c" -o "$f.o"
  done
  "$AR" rcs libminizip.a ioapi.o unzip.o zip.o
  install -d "$PREFIX/include/minizip"
  install -m 644 "$s/ioapi.h" "$s/unzip.h" "$s/zip.h" "$PREFIX/include/minizip/"
  install -m 644 libminizip.a "$PREFIX/lib/"
}

# Nayuki's QR Code generator, the C++ one (the Linux build takes Debian's
# libqrcodegencpp-dev), as one static archive with its header where the Linux
# package puts it: <qrcodegen/qrcodegen.hpp>.
qrcodegen() {
  cross_env
  local s b=$BUILD/qrcodegen
  s=$(srcdir qr-code-generator)
  rm -rf "$b"; mkdir -p "$b"; cd "$b"
  "$CXX" -std=c++17 -O2 -c "$s/cpp/qrcodegen.cpp" -o qrcodegen.o
  "$AR" rcs libqrcodegencpp.a qrcodegen.o
  install -d "$PREFIX/include/qrcodegen"
  install -m 644 "$s/cpp/qrcodegen.hpp" "$PREFIX/include/qrcodegen/"
  install -m 644 libqrcodegencpp.a "$PREFIX/lib/"
}

gtest() {
  cmake_cross /usr/src/googletest "$BUILD/googletest" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

headers() {
  # Copies, so the cross build never sees /usr/include.
  cp -a /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$PREFIX/include/"
}

# ccache's folder for the project's builds (cmake/TorvaneCcache.cmake compiles
# through it once it exists), compressed, its size bounded.
ccache_dir() {
  mkdir -p "$CACHE/ccache"
  printf 'max_size = %s\ncompression = true\n' "${TORVANE_CCACHE_SIZE:-2G}" >"$CACHE/ccache/ccache.conf.new"
  mv "$CACHE/ccache/ccache.conf.new" "$CACHE/ccache/ccache.conf"
}

ver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
srcver() { basename "$(srcdir "$1")"; }

t0=$SECONDS
# The package check is cheap and runs every time (no stamp).
log "packages ..."
packages >"$LOGS/packages.log" 2>&1 || { log "packages FAILED; end of $LOGS/packages.log:"; tail -n 40 "$LOGS/packages.log"; exit 1; }
step sources "${SRC_PKGS[*]}" sources
CXXV=$($TRIPLE-g++-posix -dumpfullversion)
TCK=$(sha1sum "$TOOLCHAIN" | cut -c1-12)
OSSLK="$OPENSSL_VERSION $(sha1sum "$OPENSSL_PATCH" | cut -c1-12)"
step openssl-source "$OSSLK" openssl_source
# The hardening has its own stamp, so that the openssl stamp keeps the key
# that older copies of this script expect (they would otherwise build the
# shared library again without it); whichever step builds writes both.
OSSLWK="$OSSLK $CXXV $OPENSSL_WIN_OPTS $OPENSSL_WIN_DIR"
step openssl "$OSSLK $CXXV" openssl
step openssl-hardened "$OSSLWK" openssl
step openssl-native "$OSSLK $(gcc -dumpfullversion)" openssl_native
step libsodium "$(srcver libsodium) $CXXV" libsodium
# The patched builds have stamps of their own, as the hardened OpenSSL has.
L2K="$(srcver libssh2) $(sha1sum "$LIBSSH2_PATCH" | cut -c1-12)"
L2WK="$L2K $OSSLK $CXXV $TCK"
L2NK="$L2K $OSSLK $(gcc -dumpfullversion)"
step libssh2-source "$L2K" libssh2_source
step libssh2 "$(srcver libssh2) $OSSLK $CXXV $TCK" libssh2
step libssh2-patched "$L2WK" libssh2
step libssh2-native "$(srcver libssh2) $OSSLK $(gcc -dumpfullversion)" libssh2_native
step libssh2-native-patched "$L2NK" libssh2_native
step minizip "$(srcver minizip) $(ver libz-mingw-w64-dev) $CXXV" minizip
step qrcodegen "$(srcver qr-code-generator) $CXXV" qrcodegen
step gtest "$(ver googletest) $CXXV $TCK" gtest
step headers "$(ver libasio-dev) $(ver nlohmann-json3-dev)" headers
ccache_dir
log "ready in $((SECONDS - t0)) s (cache: $CACHE)"

#!/usr/bin/env bash
# Cross-builds kavo.exe and kavo-relay.exe (and the Windows tests) for 64-bit
# Windows with Debian's MinGW-w64.
#
#   scripts/build-windows.sh [--deps-only] [--no-install]
#
# The libraries (zlib, libdeflate, libjpeg-turbo, libpng, OpenSSL, fmt,
# GoogleTest) are built from Debian's source packages, at the versions of the
# Linux build, into $KAVO_MINGW_CACHE/<hash of versions and recipe> and reused
# while that hash matches. The project goes to build/windows (RelWithDebInfo:
# Debug objects of the Beast units are too big for the COFF assembler).
#
# Environment: KAVO_MINGW_CACHE (default /var/cache/kavo-mingw), KAVO_JOBS
# (default 4), KAVO_WINDOWS_BUILD_DIR (default build/windows).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

DEPS_ONLY=0
INSTALL=1
for arg in "$@"; do
  case $arg in
    --deps-only) DEPS_ONLY=1 ;;
    --no-install) INSTALL=0 ;;
    *) echo "usage: $0 [--deps-only] [--no-install]" >&2; exit 2 ;;
  esac
done

JOBS=${KAVO_JOBS:-4}
TRIPLE=x86_64-w64-mingw32
CACHE=${KAVO_MINGW_CACHE:-/var/cache/kavo-mingw}
BUILD_DIR=${KAVO_WINDOWS_BUILD_DIR:-$ROOT/build/windows}
TOOLCHAIN=$ROOT/cmake/mingw-w64.cmake
# Bump when a recipe below changes: it is part of the prefix hash.
RECIPE=3

log() { printf '[build-windows] %s\n' "$*" >&2; }

# --- tool chain and Wine ------------------------------------------------------
if [[ $INSTALL == 1 ]]; then
  SRC_LIST=/etc/apt/sources.list.d/kavo-deb-src.sources
  if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    log "adding deb-src lines in $SRC_LIST"
    cat >"$SRC_LIST" <<'EOF'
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
EOF
    apt-get -o DPkg::Lock::Timeout=900 update -qq
  fi
  pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
    wine wine64 nasm dpkg-dev cmake ninja-build pkg-config xvfb x11-utils x11-xserver-utils python3
    libboost-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev libturbojpeg0-dev libpng-dev libssl-dev libfmt-dev
    googletest)
  missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

# --- dependency prefix --------------------------------------------------------
# Source package and the installed binary package whose version it should match.
declare -A BINPKG=(
  [zlib]=zlib1g-dev [libdeflate]=libdeflate-dev [libjpeg-turbo]=libturbojpeg0-dev [libpng1.6]=libpng-dev
  [openssl]=libssl-dev [fmtlib]=libfmt-dev [googletest]=googletest
)
SOURCES=(zlib libdeflate libjpeg-turbo libpng1.6 openssl fmtlib googletest)
declare -A VERSION
key="recipe=$RECIPE gcc=$($TRIPLE-gcc-posix -dumpversion) nasm=$(nasm -v | awk '{print $3}')"
# Sources are kept in $CACHE/src. The Linux build's version is preferred; when
# the archive no longer serves it, the newest published one that downloads.
mkdir -p "$CACHE/src"
fetch_source() { # name -> prints the version fetched
  local s=$1 v cands
  v=$(dpkg-query -W -f='${source:Version}' "${BINPKG[$s]}" 2>/dev/null || true)
  cands=$( (printf '%s\n' "$v"; apt-cache showsrc "$s" | sed -n 's/^Version: //p' | sort -Vr) | awk 'NF && !seen[$0]++')
  for v in $cands; do
    if [[ -f $CACHE/src/$s.$v.ok ]] ||
      (cd "$CACHE/src" && apt-get source -qq --download-only "$s=$v" >/dev/null 2>&1 && touch "$s.$v.ok"); then
      echo "$v"
      return 0
    fi
  done
  log "cannot fetch the source package $s (deb-src lines missing?)"
  return 1
}
for s in "${SOURCES[@]}"; do
  VERSION[$s]=$(fetch_source "$s")
  key+=" $s=${VERSION[$s]}"
done
HASH=$(printf '%s' "$key" | sha256sum | cut -c1-16)
PREFIX=$CACHE/$HASH
export KAVO_MINGW_PREFIX=$PREFIX

build_deps() {
  local work=$CACHE/work-$HASH
  # VERSIONS is written last: a prefix without it is incomplete and rebuilt.
  rm -rf "$work" "$PREFIX"
  mkdir -p "$work" "$PREFIX"
  local P=$PREFIX
  local cm=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DKAVO_MINGW_PREFIX="$P" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$P" -DCMAKE_PREFIX_PATH="$P" -DBUILD_SHARED_LIBS=OFF)
  cd "$work"
  for s in "${SOURCES[@]}"; do
    local v=${VERSION[$s]#*:}
    dpkg-source --no-check -x "$CACHE/src/${s}_$v.dsc" >/dev/null
  done
  srcdir() { find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

  log "zlib"
  # Debian's zlib source has no Windows makefile: the library is its plain C files.
  (cd "$(srcdir zlib)" && mkdir -p obj &&
    for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
      uncompr zutil; do $TRIPLE-gcc-posix -O2 -c "$c.c" -o "obj/$c.o"; done &&
    $TRIPLE-ar rcs libz.a obj/*.o &&
    install -Dm644 libz.a "$P/lib/libz.a" && install -Dm644 zlib.h "$P/include/zlib.h" &&
    install -Dm644 zconf.h "$P/include/zconf.h")
  mkdir -p "$P/lib/pkgconfig"
  cat >"$P/lib/pkgconfig/zlib.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: zlib
Description: zlib compression library
Version: ${VERSION[zlib]#*:}
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF

  log "libdeflate"
  (cd "$(srcdir libdeflate)" && make -s CC=$TRIPLE-gcc-posix AR=$TRIPLE-ar -j"$JOBS" libdeflatestatic.lib &&
    install -Dm644 libdeflatestatic.lib "$P/lib/libdeflate.a" && install -Dm644 libdeflate.h "$P/include/libdeflate.h")
  cat >"$P/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip
Version: ${VERSION[libdeflate]%%-*}
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
EOF

  log "libjpeg-turbo"
  # MinGW's setjmp unwinds through SEH tables, which crashes under Wine when a
  # decoder error jumps out; GCC's builtin pair restores the frame directly.
  cat >"$P/builtin-setjmp.h" <<'EOF'
#include <setjmp.h>
#undef setjmp
#undef longjmp
#define setjmp(b) __builtin_setjmp((void**)(b))
#define longjmp(b, v) __builtin_longjmp((void**)(b), 1)
EOF
  cmake -S "$(srcdir libjpeg-turbo)" -B jpeg-build "${cm[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
    -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_C_FLAGS="-include $P/builtin-setjmp.h" >/dev/null
  cmake --build jpeg-build -j"$JOBS" >/dev/null && cmake --install jpeg-build >/dev/null

  log "libpng"
  cmake -S "$(srcdir libpng1.6)" -B png-build "${cm[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DZLIB_ROOT="$P" -DZLIB_LIBRARY="$P/lib/libz.a" -DZLIB_INCLUDE_DIR="$P/include" >/dev/null
  cmake --build png-build -j"$JOBS" >/dev/null && cmake --install png-build >/dev/null
  # A static link needs zlib in Libs (the .pc lists it only privately).
  for pc in "$P"/lib/pkgconfig/libpng*.pc; do
    sed -i 's/^Libs: \(.*\)$/Libs: \1 -lz/' "$(readlink -f "$pc")"
  done

  log "OpenSSL (libraries and openssl.exe)"
  (cd "$(srcdir openssl)" && ./Configure mingw64 --cross-compile-prefix=$TRIPLE- no-shared no-tests \
    --prefix="$P" --libdir=lib --openssldir="$P/ssl" CC=gcc-posix CXX=g++-posix >/dev/null &&
    make -s -j"$JOBS" build_sw >/dev/null && make -s install_sw install_ssldirs >/dev/null)

  log "fmt"
  cmake -S "$(srcdir fmtlib)" -B fmt-build "${cm[@]}" -DFMT_TEST=OFF -DFMT_DOC=OFF >/dev/null
  cmake --build fmt-build -j"$JOBS" >/dev/null && cmake --install fmt-build >/dev/null

  log "GoogleTest"
  cmake -S "$(srcdir googletest)" -B gtest-build "${cm[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
  cmake --build gtest-build -j"$JOBS" >/dev/null && cmake --install gtest-build >/dev/null

  log "shared headers (Boost, nlohmann json)"
  mkdir -p "$P/shared-include" "$P/lib/cmake/nlohmann_json"
  ln -sfn /usr/include/boost "$P/shared-include/boost"
  ln -sfn /usr/include/nlohmann "$P/shared-include/nlohmann"
  local njv
  njv=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
  njv=${njv%%-*}
  cat >"$P/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<EOF
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$PREFIX/shared-include")
endif()
EOF
  cat >"$P/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION $njv)
if(PACKAGE_FIND_VERSION_MAJOR EQUAL 3)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF
  printf '%s\n' "$key" >"$P/VERSIONS"
  cd "$ROOT"
  rm -rf "$work"
}

if [[ -f $PREFIX/VERSIONS ]]; then
  log "reusing $PREFIX"
else
  mkdir -p "$CACHE"
  start=$(date +%s)
  build_deps
  log "dependencies built in $(($(date +%s) - start)) s"
fi
[[ $DEPS_ONLY == 1 ]] && { echo "$PREFIX"; exit 0; }

# --- the project --------------------------------------------------------------
export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig
export PKG_CONFIG_PATH=
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DKAVO_MINGW_PREFIX="$PREFIX" \
  -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_BUILD_BENCH=OFF \
  -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON "${launcher[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS"
log "built $BUILD_DIR/cmd/kavo/kavo.exe and $BUILD_DIR/cmd/kavo-relay/kavo-relay.exe"

#!/usr/bin/env bash
# Builds Lumbra for Windows on this Debian machine and runs its tests under Wine.
#
# Installs what it needs (mingw-w64, Wine, CMake, Ninja, dpkg-dev, ICU's tools),
# cross-builds the libraries the Windows programs link from Debian's source
# packages into a cache kept between runs, then builds build-windows/ and runs
# ctest there: every test program under Wine, in a prefix of the build folder's own.
#
#   LUMBRA_WINDOWS_CACHE   the library cache (default ~/.cache/lumbra-windows)
#   LUMBRA_WINDOWS_BUILD   the build folder (default build-windows/ in the work tree)
#   JOBS                   parallel compile jobs (default 2)
#   --no-test              build only
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${LUMBRA_WINDOWS_CACHE:-$HOME/.cache/lumbra-windows}
build=${LUMBRA_WINDOWS_BUILD:-$root/build-windows}
jobs=${JOBS:-2}
run_tests=1
[ "${1:-}" = "--no-test" ] && run_tests=0

triple=x86_64-w64-mingw32
toolchain=$root/cmake/toolchain-mingw64.cmake
started=$SECONDS

say() { printf 'build-windows [%3d s]: %s\n' "$((SECONDS - started))" "$*"; }

# Runs a command with its output kept in a log, shown when it fails.
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    say "failed: $* (whole log: $log)" >&2
    exit 1
  }
}

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive

# --- packages -------------------------------------------------------------

packages=(
  # the cross compiler with std::thread (posix threads), and its binutils
  g++-mingw-w64-x86-64-posix
  # Wine for 64-bit Windows programs; "wine" gives the launcher
  wine64 wine
  cmake ninja-build make
  # apt-get source unpacks with dpkg-source
  dpkg-dev
  # ICU's data tools for this machine (the same source package as the library)
  icu-devtools
  # ffmpeg.exe: x86 assembly, and zlib built for Windows
  nasm libz-mingw-w64-dev
  # the Windows tools' test makes clips with this machine's ffmpeg and reads JSON
  ffmpeg jq
)
missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  "${as_root[@]}" apt-get update -qq || true
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Debian source packages -----------------------------------------------

# deb-src entries for the Debian archives apt already uses, when there are none.
have_sources() { [ -n "$(apt-cache showsrc icu 2>/dev/null)" ]; }
if ! have_sources; then
  say "adding deb-src entries for this machine's Debian mirror"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  apt-get indextargets --format '$(ORIGIN) $(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' |
    awk '$1 == "Debian" && $2 == "deb" {print $3, $4, $5}' | sort -u |
    while read -r uri suite component; do
      printf '\nTypes: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$suite" "$component"
      [ -f "$keyring" ] && printf 'Signed-By: %s\n' "$keyring"
    done | "${as_root[@]}" tee /etc/apt/sources.list.d/lumbra-deb-src.sources >/dev/null
  "${as_root[@]}" apt-get update -qq
  have_sources || {
    say "no Debian source packages found after adding deb-src entries" >&2
    exit 1
  }
fi

# The versions the sources offer, newest first.
source_versions() {
  local left newest x
  left=$(apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -u)
  while [ -n "$left" ]; do
    newest=
    for x in $left; do
      if [ -z "$newest" ] || dpkg --compare-versions "$x" gt "$newest"; then newest=$x; fi
    done
    echo "$newest"
    left=$(printf '%s\n' $left | grep -vxF "$newest" || true)
  done
}

# The version `apt-get source` fetches (the newest the sources offer).
source_version() {
  local all
  all=$(source_versions "$1")
  echo "${all%%$'\n'*}"
}

# Unpacks (with Debian's patches) the sources of package $1 at `lib_version`
# into the folder $2 and sets `src` to their folder. A mirror may list a
# version whose files it lacks (the security archive's sources): then the
# newest older one it has, with `lib_version` and `prefix` following and the
# prefix noting the version it stands in for.
fetch_source() {
  local pkg=$1 dir=$2 wanted=$lib_version apt_opts=() version old_prefix
  # As root, apt would download as _apt, which cannot write here.
  [ "$(id -u)" -eq 0 ] && apt_opts=(-o APT::Sandbox::User=root)
  for version in $(source_versions "$pkg"); do
    dpkg --compare-versions "$version" le "$wanted" || continue
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "${apt_opts[@]}" "$pkg=$version" >/dev/null 2>&1) || continue
    src=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    if [ "$version" != "$wanted" ]; then
      say "the sources of $pkg $wanted cannot be fetched; building $version"
      old_prefix=$prefix
      prefix=${prefix/-${wanted#*:}-mingw/-${version#*:}-mingw}
      [ "${prefixes[-1]:-}" = "$old_prefix" ] && prefixes[-1]=$prefix
      rm -rf "$prefix.tmp"
      lib_version=$version
      instead_of=$wanted
    fi
    return 0
  done
  say "cannot fetch the sources of $pkg $wanted" >&2
  exit 1
}

# --- the library cache ----------------------------------------------------
#
# One installed prefix per library, named by the source version, the compiler
# and the recipe below (raise a recipe's number when changing how it builds),
# made in a temporary folder and moved into place only when complete.

compiler_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
mkdir -p "$cache"
prefixes=()

# Sets `prefix` for library $1 from source package $2, recipe $3; returns 0
# when that prefix is complete already.
cached() {
  local version
  version=$(source_version "$2")
  [ -n "$version" ] || { say "no source package $2" >&2; exit 1; }
  # (without an epoch: a colon cannot be in a Windows path)
  prefix=$cache/$1-${version#*:}-mingw$compiler_version-r$3
  lib_version=$version
  instead_of=
  prefixes+=("$prefix")
  [ -f "$prefix/.complete" ] && return 0
  # Built from an older version when this one's sources could not be fetched.
  local old
  for old in "$cache/$1"-*-mingw$compiler_version-r$3; do
    if [ -f "$old/.complete" ] && [ "$(cat "$old/.instead-of" 2>/dev/null)" = "$version" ]; then
      prefix=$old
      prefixes[-1]=$old
      return 0
    fi
  done
  return 1
}

# Moves a finished prefix into place and drops the other builds of that library.
finish() {
  local name=$1 work=$2
  [ -z "$instead_of" ] || echo "$instead_of" >"$prefix.tmp/.instead-of"
  touch "$prefix.tmp/.complete"
  rm -rf "$prefix"
  mv "$prefix.tmp" "$prefix"
  for old in "$cache/$name"-*; do
    [ "$old" = "$prefix" ] || rm -rf "$old"
  done
  rm -rf "$work"
  say "$(basename "$prefix") ready"
}

# A CMake project from a Debian source package, built static and installed.
cmake_library() {
  local name=$1 pkg=$2 recipe=$3
  shift 3
  if cached "$name" "$pkg" "$recipe"; then return; fi
  say "building $name $lib_version"
  local work=$cache/work/$name src
  rm -rf "$work" "$prefix.tmp"
  fetch_source "$pkg" "$work"
  logged "$work/configure.log" cmake -S "$src" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix.tmp" -DBUILD_SHARED_LIBS=OFF "$@"
  logged "$work/build.log" nice -n 10 cmake --build "$work/build" -j"$jobs"
  logged "$work/install.log" cmake --install "$work/build"
  finish "$name" "$work"
}

cmake_library fmt fmtlib 1 -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
cmake_library nlohmann-json nlohmann-json3 1 -DJSON_BuildTests=OFF -DJSON_Install=ON
cmake_library date howardhinnant-date 1 -DBUILD_TZ_LIB=OFF -DENABLE_DATE_TESTING=OFF
cmake_library cpp-httplib cpp-httplib 1 -DHTTPLIB_USE_OPENSSL_IF_AVAILABLE=OFF \
  -DHTTPLIB_USE_ZLIB_IF_AVAILABLE=OFF -DHTTPLIB_USE_BROTLI_IF_AVAILABLE=OFF
# gtest's own pthread use would differ from what its headers tell our tests.
cmake_library googletest googletest 1 -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
  -Dgtest_disable_pthreads=ON

# ICU's common library (segmentation, case mapping, converters), static, with
# only the data the naming rules use linked in as a static data library.
# The data is packed with ICU's tools for this machine from Debian's icu-devtools,
# of the same source package.
ICU_DATA_ITEMS=(
  brkitr/res_index.res brkitr/root.res brkitr/char.brk  # grapheme clusters
  cnvalias.icu gb18030.cnv                               # names that are GB18030 bytes
)
icu_library() {
  if cached icu icu 1; then return; fi
  local upstream=${lib_version%-*} tools_version
  tools_version=$(dpkg-query -W -f='${Version}' icu-devtools)
  [ "${tools_version%-*}" = "$upstream" ] || {
    say "icu-devtools $tools_version does not match the icu source $lib_version" >&2
    exit 1
  }
  say "building icu $lib_version"
  local work=$cache/work/icu src major=${upstream%%.*}
  rm -rf "$work" "$prefix.tmp"
  fetch_source icu "$work"

  # ICU's cross build wants a native build for its data tools; it builds no data
  # here, so the version of one is enough.
  local native=$work/native
  mkdir -p "$native/config"
  echo "CROSS_ICU_VERSION=$upstream" >"$native/config/icucross.mk"
  : >"$native/config/icucross.inc"

  local out=$work/build
  mkdir -p "$out/lib"
  (cd "$out" && logged "$work/configure.log" "$src/source/configure" --host=$triple \
     --with-cross-build="$native" --prefix="$prefix.tmp" --enable-static --disable-shared \
     --disable-tools --disable-tests --disable-samples --disable-extras --disable-icuio \
     --disable-layoutex --disable-dyload --with-data-packaging=static \
     CC=$triple-gcc-posix CXX=$triple-g++-posix CFLAGS=-O2 CXXFLAGS=-O2)
  logged "$work/build.log" nice -n 10 make -C "$out/common" -j"$jobs"
  logged "$work/install.log" make -C "$out/common" install

  # The data: the items above out of ICU's whole data archive, as assembly that
  # defines the symbol ICU looks for, in a static library of ICU's static name.
  local data=$work/data
  mkdir -p "$data/items"
  printf '%s\n' "${ICU_DATA_ITEMS[@]}" >"$data/list.txt"
  # The break rules' bundle names rules we leave out (words, lines, sentences).
  # (in /usr/sbin, which a user's PATH may leave out)
  (cd "$data" &&
     /usr/sbin/icupkg -x list.txt -d items "$src/source/data/in/icudt${major}l.dat" &&
     /usr/sbin/icupkg --ignore-deps -a list.txt -s items new "icudt${major}l.dat" &&
     /usr/sbin/genccode -q -a gcc-mingw64 -e "icudt${major}" -d . "icudt${major}l.dat")
  $triple-gcc-posix -c "$data/icudt${major}l_dat.S" -o "$data/icudt.o"
  $triple-ar rcs "$prefix.tmp/lib/libsicudt.a" "$data/icudt.o"
  finish icu "$work"
}
icu_library

# HEIC photos: libheif with libde265 as its built-in decoder, the library alone
# (no tools, examples, plugins or encoders). AVIF would need dav1d or aom, whose
# Debian sources build with Meson or take long: not built, so AVIF is not read.
cmake_library libde265 libde265 1 -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF
de265_prefix=$prefix
# libheif finds libde265 through pkg-config: only the Windows build's file.
PKG_CONFIG_LIBDIR=$de265_prefix/lib/pkgconfig PKG_CONFIG_PATH= \
  cmake_library libheif libheif 1 -DLUMBRA_WINDOWS_PREFIXES="$de265_prefix" \
  -DWITH_EXAMPLES=OFF -DENABLE_PLUGIN_LOADING=OFF -DWITH_LIBDE265=ON -DWITH_X265=OFF \
  -DWITH_DAV1D=OFF -DWITH_AOM_DECODER=OFF -DWITH_AOM_ENCODER=OFF -DWITH_RAV1E=OFF \
  -DWITH_SvtEnc=OFF -DBUILD_TESTING=OFF

. "$root/scripts/build-windows-ffmpeg.sh"
ffmpeg_programs

# --- Lumbra ---------------------------------------------------------------

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
prefix_list=$(IFS=';'; echo "${prefixes[*]}")
# Libraries found in prefixes that are gone would stay in CMake's cache.
mkdir -p "$build"
if [ "$(cat "$build/.library-prefixes" 2>/dev/null)" != "$prefix_list" ]; then
  rm -f "$build/CMakeCache.txt"
  echo "$prefix_list" >"$build/.library-prefixes"
fi
say "configuring $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DLUMBRA_WINDOWS_PREFIXES="$prefix_list" \
  -DLUMBRA_WINDOWS_TOOLS="$ffmpeg_tools" \
  "${launcher[@]}" >/dev/null
say "building"
nice -n 10 cmake --build "$build" -j"$jobs"

if ((run_tests)); then
  # Make the Wine prefix before the tests, so no test pays for it.
  say "preparing the Wine prefix"
  "$root/scripts/wine-run.sh" "$build/wine-prefix" cmd /c exit 0
  say "testing under Wine"
  ctest --test-dir "$build" -j"$jobs" --output-on-failure
fi
say "done"

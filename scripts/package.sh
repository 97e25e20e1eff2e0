#!/usr/bin/env bash
# Builds the Debian package of the desktop program, lumbra_<version>_<arch>.deb,
# from a Release build of its own (build-package/, tests and benchmarks left
# out), and prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LUMBRA_PACKAGE_BUILD_DIR:-build-package}

bash scripts/setup-deps.sh
# CPack runs dpkg-shlibdeps (dpkg-dev) on what `file` calls an executable.
missing=()
for p in dpkg-dev file; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

generator=()
command -v ninja >/dev/null && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DLUMBRA_BUILD_TESTS=OFF -DLUMBRA_BUILD_BENCH=OFF -DLUMBRA_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target package

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
deb="$build/lumbra_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "package.sh: $deb was not made" >&2; exit 1; }
readlink -f "$deb"

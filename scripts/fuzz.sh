#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan) into build-fuzz/ and runs
# each for a while. FUZZ_SECONDS sets how long (default 20 per target).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMBRA_BUILD_FUZZ=ON -DLUMBRA_BUILD_TESTS=OFF -DLUMBRA_BUILD_BENCH=OFF >/dev/null
targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
cmake --build build-fuzz -j"${JOBS:-2}" --target $targets
for t in $targets; do
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
  echo "fuzz: $t for ${FUZZ_SECONDS:-20}s"
  "build-fuzz/bin/$t" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 \
    "$corpus" "${seeds[@]}" 2>&1 | tail -n 3
done

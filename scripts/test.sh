#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (the desktop program
# under a virtual display included), then the page tests in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"${JOBS:-2}"
LUMBRA_BUILD_DIR=build bash scripts/page-tests.sh

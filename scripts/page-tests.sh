#!/usr/bin/env bash
# Runs the page tests in Chromium against lumbra-bridge.
#   LUMBRA_BUILD_DIR   build folder holding bin/lumbra-bridge (default: build)
#   Extra arguments go to `node --test`, e.g. --test-name-pattern=zoom
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/page-setup.sh
exec node --test "$@" tests/page/

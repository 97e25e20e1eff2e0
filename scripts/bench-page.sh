#!/usr/bin/env bash
# Times drawing the media list in Chromium: the first draw of 10,000 entries and the
# redraw of one row (bench/page_list_bench.mjs).
#   LUMBRA_BUILD_DIR   build folder holding bin/lumbra-bridge (default: build)
#   Arguments: [entries] [first-draw runs] [row updates]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/page-setup.sh
exec node bench/page_list_bench.mjs "$@"

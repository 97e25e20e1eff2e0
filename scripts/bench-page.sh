#!/usr/bin/env bash
# Times the page's work in Chromium with a long list:
#   bench/page_list_bench.mjs  the first draw of 10,000 entries and the redraw of one row
#   bench/page_job_bench.mjs   one analysed file shown (row + detail pane) among 10,000,
#                              and the rename dialog opened for 10,000 renames
#   LUMBRA_BUILD_DIR   build folder holding bin/lumbra-bridge (default: build)
#   Arguments: [entries]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/page-setup.sh
status=0
node bench/page_list_bench.mjs "$@" || status=$?
node bench/page_job_bench.mjs "${1:-}" || status=$?
exit "$status"

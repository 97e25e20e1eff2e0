#!/usr/bin/env bash
# Start-up of the desktop program: from launch until the page shows "1.2.7 就绪",
# under a virtual X display, with a warm profile (one unmeasured start first).
#   bench/desktop_startup.sh [path/to/lumbra] [runs]
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  lumbra=${1:-$(dirname "$0")/../build/bin/lumbra}
  [ -x "$lumbra" ] || { echo "no program at $lumbra (build the lumbra target first)" >&2; exit 2; }
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inside "$(realpath "$lumbra")" "${2:-5}"
fi

lumbra=$2 runs=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{home,config,data,cache,tmp}
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
       XDG_CACHE_HOME=$work/cache TMPDIR=$work/tmp NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

# One start: milliseconds until the page reports ready.
start_once() {
  local probe=$work/probe.json t0 pid
  rm -f "$probe"
  t0=$(date +%s%N)
  LUMBRA_STATUS_PROBE=$probe "$lumbra" 2>/dev/null &
  pid=$!
  until grep -qsF '"status":"1.2.7 就绪"' "$probe"; do
    if (( ($(date +%s%N) - t0) > 30000000000 )); then
      kill "$pid"
      echo "the page did not report ready within 30 s" >&2
      exit 1
    fi
    sleep 0.005
  done
  echo $(( ($(date +%s%N) - t0) / 1000000 ))
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

start_once >/dev/null  # creates the profile and warms the file cache
times=()
for ((i = 0; i < runs; i++)); do times+=("$(start_once)"); done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=${sorted[$((runs / 2))]}
verdict=ok
((median <= 1000)) || verdict="OVER TARGET"
echo "desktop start-up to \"1.2.7 就绪\": runs ${times[*]} ms"
echo "median ${median} ms (target <= 1000 ms): ${verdict}"

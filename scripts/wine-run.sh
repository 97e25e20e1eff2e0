#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under Wine in the
# 64-bit prefix PREFIX, making the prefix first when it does not exist yet.
# No display is needed: the programs it runs are console programs.
set -euo pipefail
prefix=$(realpath -m "$1")
shift

export WINEPREFIX=$prefix WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing we run needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$prefix/.lumbra-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  # Two tests started at once must not both make the prefix.
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/.lumbra-ready" ]; then
    rm -rf "$prefix"
    wine wineboot --init >/dev/null 2>&1
    wineserver --wait
    touch "$prefix/.lumbra-ready"
  fi
  exec 9>&-
fi

exec wine "$@"

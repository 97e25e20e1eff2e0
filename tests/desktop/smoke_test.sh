#!/usr/bin/env bash
# The real program with its real page under a virtual X display.
#   smoke_test.sh <lumbra> <desktop_helper> <artifact-dir>
# The page is read through LUMBRA_STATUS_PROBE: the program rewrites that file
# with the status line and the page's "lumbra." local-storage keys.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  [ $# -eq 3 ] || { echo "usage: $0 <lumbra> <desktop_helper> <artifact-dir>" >&2; exit 2; }
  out=$3
  rm -rf "$out"
  mkdir -p "$out"/{home,config,data,cache,tmp,media}
  export HOME=$out/home XDG_CONFIG_HOME=$out/config XDG_DATA_HOME=$out/data \
         XDG_CACHE_HOME=$out/cache TMPDIR=$out/tmp NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

  # Without a display the program fails, and its first line on standard error
  # names the display it was pointed at. An X display nothing serves: no
  # socket, in the file system or the abstract namespace.
  n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix; do
    n=$((n + 1))
  done
  cases=(
    # environment | what the first line says after "启动Lumbra失败: "
    "|cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set"
    "DISPLAY=:$n|cannot open X display :$n"
    "WAYLAND_DISPLAY=lumbra-nowhere-0|cannot open Wayland display lumbra-nowhere-0"
    "DISPLAY=:$n WAYLAND_DISPLAY=lumbra-nowhere-0|cannot open Wayland display lumbra-nowhere-0 or X display :$n"
  )
  for c in "${cases[@]}"; do
    read -ra vars <<<"${c%%|*}"
    set +e
    env -u DISPLAY -u WAYLAND_DISPLAY -u GDK_BACKEND "${vars[@]}" "$1" >/dev/null 2>"$out/no-display.err"
    rc=$?
    set -e
    [ "$rc" -ne 0 ] || { echo "FAIL: started with ${c%%|*}" >&2; exit 1; }
    [ "$(head -1 "$out/no-display.err")" = "启动Lumbra失败: ${c#*|}" ] ||
      { echo "FAIL: with '${c%%|*}' stderr reads:" >&2; cat "$out/no-display.err" >&2; exit 1; }
    echo "ok: with '${c%%|*}': $(head -1 "$out/no-display.err") (exit $rc)"
  done

  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inside "$@"
fi

shift
lumbra=$1 helper=$2 out=$3
probe=$out/probe.json
extra_env=()
source "$(dirname "$0")/shell_lib.sh"

# --- first run -------------------------------------------------------------
start
echo "ok: the page booted through the host: $(cat "$probe")"

[ "$(xprop -id "$wid" WM_NAME)" = 'WM_NAME(STRING) = "Lumbra Corvane 1.2.7"' ] ||
  [ "$(xprop -id "$wid" _NET_WM_NAME)" = '_NET_WM_NAME(UTF8_STRING) = "Lumbra Corvane 1.2.7"' ] ||
  fail "title is $(xprop -id "$wid" _NET_WM_NAME)"
xprop -id "$wid" WM_NORMAL_HINTS | grep -q 'program specified minimum size: 940 by 600' ||
  fail "minimum size hints: $(xprop -id "$wid" WM_NORMAL_HINTS)"
xdotool getwindowgeometry "$wid" | grep -q 'Geometry: 1180x760' ||
  fail "window geometry: $(xdotool getwindowgeometry "$wid")"
echo "ok: window 'Lumbra Corvane 1.2.7', 1180x760, minimum 940x600"

# Two files dragged in from another program arrive in the page's list.
touch "$out/media/a clip.mp4" "$out/media/古镇 桥.mov"
drag_in "$out/media/a clip.mp4" "$out/media/古镇 桥.mov"
until_ok 10 reads '（共 2 个）' || fail "the dropped files did not reach the list"
echo "ok: dropped files reached the page: $(cat "$probe")"

# A zoom step with the keyboard is stored in the page's local storage.
xdotool windowfocus --sync "$wid" key ctrl+equal
until_ok 10 reads '"lumbra.zoom":"1.15"' || fail "the zoom step was not stored"
echo "ok: zoom stored"

screenshot "$out/window.png"
echo "ok: screenshot $out/window.png ($(stat -c %s "$out/window.png") bytes)"

# The page's process killed for real: the page comes back with an empty list,
# drops reach it again, and the log says what happened.
kill_page() {
  local pids
  pids=$(pgrep -P "$pid" WebKitWebProces) || fail "no page process under the program"
  kill -KILL $pids
}
kill_page
until_ok 30 reads '"status":"1.2.7 就绪"' || fail "the page did not come back after its process was killed"
grep -qxF "Lumbra: the page's process ended unexpectedly; loading the page again with an empty list" \
  "$out/lumbra.err" || fail "the log does not say the page was loaded again: $(cat "$out/lumbra.err")"
reads '"lumbra.zoom":"1.15"' || fail "the page came back without its stored zoom"
echo "ok: after its process was killed the page came back: $(cat "$probe")"
drag_in "$out/media/a clip.mp4"
until_ok 10 reads '（共 1 个）' || fail "a drop after the page came back did not reach the list"
echo "ok: a drop reaches the page that came back"
screenshot "$out/reloaded.png"

# Killed again soon after: the window stays, says so and waits for the user.
kill_page
until_ok 10 grep -qF 'too soon after the last load to load it again; the window waits for the user' \
  "$out/lumbra.err" ||
  fail "the log does not say the page ended again: $(cat "$out/lumbra.err")"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the program ended with the page"
pgrep -P "$pid" WebKitWebProces >/dev/null && fail "the page was loaded a third time on its own"
screenshot "$out/page-lost.png"
echo "ok: killed again at once, the window waits for the user ($out/page-lost.png)"

close_and_check_exit
echo "ok: closing the window ended the program with exit code 0"

# --- second run: local storage survived --------------------------------------
start
reads '"lumbra.zoom":"1.15"' || fail "local storage did not survive a restart"
echo "ok: after a restart: $(cat "$probe")"
close_and_check_exit

if grep -q '启动Lumbra失败' "$out/lumbra.err"; then fail "$(cat "$out/lumbra.err")"; fi
echo "PASS"

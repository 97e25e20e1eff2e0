# Sourced by the shell tests of the real program under a virtual display.
# The caller sets: probe (the LUMBRA_STATUS_PROBE file), out (artifact folder),
# helper (desktop_helper), lumbra (the program), and may set extra_env (an array
# of NAME=value given to the program).
pid=
wid=

fail() {
  echo "FAIL: $*" >&2
  [ -f "$probe" ] && echo "last reading: $(cat "$probe")" >&2
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/../support/until_ok.sh"

reads() { grep -qF -- "$1" "$probe" 2>/dev/null; }

# Starts the program and waits for its window and for the page's "就绪".
start() {
  rm -f "$probe"
  env LUMBRA_STATUS_PROBE="$probe" "${extra_env[@]}" "$lumbra" 2>>"$out/lumbra.err" &
  pid=$!
  until_ok 30 reads '"status":"1.2.7 就绪"' || fail "the page never reported ready"
  until_ok 10 xdotool search --name '^Lumbra Corvane 1\.2\.7$' >/dev/null ||
    fail "no window titled 'Lumbra Corvane 1.2.7'"
  wid=$(xdotool search --name '^Lumbra Corvane 1\.2\.7$' | head -1)
}

close_and_check_exit() {
  "$helper" close "$wid"
  local rc=0
  wait "$pid" || rc=$?
  pid=
  [ "$rc" -eq 0 ] || fail "exit code $rc after the window was closed"
}

# drag_in <path...>: drags the paths from another X client onto the window.
drag_in() {
  "$helper" drag-source "$@" >"$out/drag.out" &
  local drag_pid=$!
  until_ok 10 grep -qs ready "$out/drag.out" || fail "the drag source did not start"
  xdotool mousemove 100 870 sleep 0.2 mousedown 1
  for p in "110 860" "130 840" "200 700" "400 400" "600 300" "610 300"; do
    xdotool sleep 0.1 mousemove --sync $p
  done
  xdotool sleep 0.3 mouseup 1
  wait "$drag_pid" || fail "the drag source failed"
}

# screenshot <file>: the window sits at the screen's corner (no window manager moves it).
screenshot() {
  sleep 0.3
  ffmpeg -loglevel error -y -f x11grab -video_size 1180x760 -i "$DISPLAY+0,0" -frames:v 1 "$1" ||
    fail "no screenshot"
}

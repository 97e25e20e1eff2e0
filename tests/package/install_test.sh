#!/usr/bin/env bash
# The Debian package installed the way a user installs it: into a clean Debian 12
# root made here with debootstrap, started from its menu entry under a virtual X
# display, then purged, leaving nothing behind outside the user's home.
#   tests/package/install_test.sh [lumbra_<version>_<arch>.deb]
# Without a package it builds one (scripts/package.sh). Runs as root. The base
# root is cached as a tarball beside the package build, so later runs skip
# debootstrap; the root, the logs and a screenshot go to <package build>/install-test.
# The mirror is this machine's (its apt sources), or LUMBRA_DEBIAN_MIRROR and
# LUMBRA_DEBIAN_SECURITY_MIRROR.
set -euo pipefail
self=$(readlink -f "$0")

# Its checks take screenshots and walk /proc: no need to ask faster.
poll_pause=0.2
source "$(dirname "$self")/root_lib.sh"

# --- inside a private mount namespace: the mounts, the install, the window ---
if [ "${1:-}" = --inside ]; then
  root=$2 deb=$3 out=$4 mirror=$5 security=$6 version=$7
  user=lumbrauser
  started=$SECONDS
  log() { echo "[inside +$((SECONDS - started))s] $*"; }
  xvfb_pid=

  cleanup() {
    local rc=$?
    set +e
    stop_root_processes || { echo "FAIL: processes left in the root: $(root_pids)" >&2; rc=1; }
    if [ -n "$xvfb_pid" ]; then
      kill "$xvfb_pid" 2>/dev/null
      wait "$xvfb_pid" 2>/dev/null
    fi
    unmount_root || rc=1
    exit "$rc"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP

  # snapshot <file>: every path of the root, its mounts and the user's folders left out.
  snapshot() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o \
      -path ./tmp/.X11-unix -o -path "./home/$user" -o -path "./run/user" \) -prune -o -print) |
      sed 's|^\.||' | sort >"$1"
  }

  mount_root_basics
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  set_up_root_apt
  in_root apt-get update -qq >"$out/apt-update.log" 2>&1 ||
    fail "apt-get update in the root: $(tail -5 "$out/apt-update.log")"
  in_root useradd -m -s /bin/bash "$user"
  uid=$(in_root id -u "$user")
  install -d -m 700 -o "$uid" -g "$uid" "$root/run/user/$uid"
  snapshot "$out/before.txt"

  # --- install ---------------------------------------------------------------
  name=$(basename "$deb")
  cp "$deb" "$root/tmp/$name"
  log "apt-get install ./$name"
  in_root sh -c "cd /tmp && apt-get install -y --no-install-recommends ./$name" \
    >"$out/apt-install.log" 2>&1 || fail "apt-get install: $(tail -20 "$out/apt-install.log")"
  rm "$root/tmp/$name"
  log "installed: $(grep -E '^[0-9]+ upgraded' "$out/apt-install.log")"

  status=$(in_root dpkg-query -W -f='${Status} ${Version}' lumbra)
  [ "$status" = "install ok installed $version" ] || fail "dpkg says: $status"
  in_root dpkg -L lumbra >"$out/dpkg-L.txt"
  for tool in lumbra ffmpeg ffprobe; do
    [ "$(in_root sh -c "command -v $tool")" = "/usr/bin/$tool" ] || fail "$tool is not on PATH"
  done
  [ "$(in_root lumbra --version)" = "lumbra $version" ] ||
    fail "the installed lumbra --version says: $(in_root lumbra --version 2>&1)"
  echo "ok: installed $status; lumbra, ffmpeg and ffprobe on PATH; $(in_root lumbra --version)"

  # --- started from its menu entry under a virtual display ---------------------
  entry=$root/usr/share/applications/lumbra.desktop
  # The command of the entry, its file placeholders dropped (none are given).
  command=$(sed -n 's/^Exec=//p' "$entry" | head -1 | sed -E 's/ *%[fFuUdDnNickvm]//g')
  [ -n "$command" ] || fail "no Exec line in $entry"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.log" &
  xvfb_pid=$!
  until_ok 20 test -s "$out/display" || fail "Xvfb did not start: $(cat "$out/xvfb.log")"
  display=:$(tr -d '\n' <"$out/display")
  mount_in_root /tmp/.X11-unix --bind /tmp/.X11-unix

  probe=$root/home/$user/status.json
  log "starting '$command' as $user on $display"
  chroot "$root" runuser -u "$user" -- env -i HOME="/home/$user" USER="$user" LOGNAME="$user" \
    SHELL=/bin/bash PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$display" \
    XDG_RUNTIME_DIR="/run/user/$uid" LUMBRA_STATUS_PROBE="/home/$user/status.json" \
    sh -c "exec $command" >"$out/lumbra.out" 2>"$out/lumbra.err" &
  app_pid=$!
  ready() {
    kill -0 "$app_pid" 2>/dev/null || fail "lumbra ended: $(cat "$out/lumbra.err")"
    grep -qF "\"status\":\"$version 就绪\"" "$probe" 2>/dev/null
  }
  # The first start in a fresh root builds the font cache (the CJK fonts are large).
  until_ok 120 ready || fail "the page never said '$version 就绪': $(cat "$probe" 2>/dev/null)"
  log "the page says: $(cat "$probe")"

  export DISPLAY=$display
  title="Lumbra Corvane $version"
  find_window() { xdotool search --name "^${title//./\\.}\$" 2>/dev/null | head -1; }
  has_window() { [ -n "$(find_window)" ]; }
  until_ok 10 has_window || fail "no window titled '$title'"
  wid=$(find_window)
  xwininfo -id "$wid" | grep -q 'Map State: IsViewable' || fail "the window is not shown"
  # Desktops tie the window to its menu entry (and icon) through its class.
  wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
  xprop -id "$wid" WM_CLASS | grep -qF "\"$wm_class\"" ||
    fail "window class $(xprop -id "$wid" WM_CLASS), the entry says $wm_class"
  xprop -id "$wid" _NET_WM_ICON | grep -q 'Icon (' ||
    fail "the window has no icon: $(xprop -id "$wid" _NET_WM_ICON | head -c 200)"
  # The page drawn in the window, not just loaded: text makes dark pixels on a
  # light page, an empty window is one shade.
  geometry=$(xwininfo -id "$wid" | awk -F: '/Absolute upper-left X/ { x = $2 } /Absolute upper-left Y/ { y = $2 }
    /Width/ { w = $2 } /Height/ { h = $2 } END { gsub(/ /, "", x); gsub(/ /, "", y); gsub(/ /, "", w);
    gsub(/ /, "", h); print w "x" h " " x "," y }')
  drawn() {
    ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "${geometry% *}" \
      -i "$display+${geometry#* }" -frames:v 1 "$out/window.png" || fail "no screenshot"
    ffmpeg -loglevel error -i "$out/window.png" -vf signalstats,metadata=print:file=- -f null - \
      | awk -F= '/YMIN/ { min = $2 } /YMAX/ { max = $2 } END { exit !(max - min > 64) }'
  }
  until_ok 60 drawn || fail "the window shows nothing but one shade ($out/window.png)"
  echo "ok: window $wid '$title' (${geometry% *}) shown and drawn, class $wm_class," \
    "with its icon; screenshot $out/window.png"
  stop_root_processes || fail "lumbra did not end"

  # --- purge -------------------------------------------------------------------
  log "apt-get purge lumbra, autoremove --purge"
  in_root apt-get purge -y lumbra >"$out/apt-purge.log" 2>&1 ||
    fail "apt-get purge: $(tail -20 "$out/apt-purge.log")"
  in_root apt-get autoremove --purge -y >"$out/apt-autoremove.log" 2>&1 ||
    fail "apt-get autoremove: $(tail -20 "$out/apt-autoremove.log")"
  status=$(in_root dpkg-query -W -f='${Status}' lumbra 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "after purge dpkg says: $status"

  # Every file of the package is gone, and every folder it brought.
  while read -r path; do
    [ "$path" = /. ] && continue
    if [ -e "$root$path" ] && ! { [ -d "$root$path" ] && grep -qxF -- "$path" "$out/before.txt"; }; then
      fail "$path is still there after purge"
    fi
  done <"$out/dpkg-L.txt"
  # Nothing named after the program outside the user's home.
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o \
    -path ./tmp/.X11-unix -o -path "./home/$user" -o -path ./run/user \) -prune -o \
    -iname '*lumbra*' -print) >"$out/named-lumbra.txt"
  [ ! -s "$out/named-lumbra.txt" ] || fail "left after purge: $(cat "$out/named-lumbra.txt")"
  echo "ok: purged; none of the $(grep -c . "$out/dpkg-L.txt") paths the package listed is left," \
    "nothing named lumbra outside /home/$user"

  # The whole root against the one before the install, apt's and dpkg's own
  # records left out: what the install left behind, for the log.
  snapshot "$out/after.txt"
  bookkeeping='^/(var/lib/(apt|dpkg|ucf)|var/cache/(apt|debconf)|var/log)(/|$)'
  comm -13 "$out/before.txt" "$out/after.txt" | grep -Ev "$bookkeeping" >"$out/added.txt" || true
  comm -23 "$out/before.txt" "$out/after.txt" | grep -Ev "$bookkeeping" >"$out/removed.txt" || true
  echo "info: after purge and autoremove, $(grep -c . "$out/added.txt") paths added" \
    "($out/added.txt), $(grep -c . "$out/removed.txt") removed ($out/removed.txt)"
  sed 's/^/  + /' "$out/added.txt" | head -20
  sed 's/^/  - /' "$out/removed.txt" | head -20
  echo "info: the user's own folders kept: $(cd "$root/home/$user" && ls -A | tr '\n' ' ')"
  exit 0
fi

# --- outside: tools, the package, the base root ---------------------------------
[ "$(id -u)" -eq 0 ] || exec sudo -E bash "$self" "$@"
deb=${1:+$(readlink -f "$1")}
cd "$(dirname "$self")/../.."
repo=$(pwd)
started=$SECONDS
log() { echo "[+$((SECONDS - started))s] $*"; }

install_host_tools debootstrap xvfb xdotool x11-utils ffmpeg dpkg-dev desktop-file-utils groff-base

if [ -z "$deb" ]; then
  log "building the package"
  # Its output to our stderr as it comes; the path is its last line. (tee to
  # /dev/stderr would reopen, and so truncate, a log file that stderr points at.)
  built=$(mktemp)
  bash scripts/package.sh | tee "$built" >&2
  deb=$(tail -1 "$built")
  rm -f "$built"
fi
[ -f "$deb" ] || fail "no package at $deb"
build=${LUMBRA_PACKAGE_BUILD_DIR:-build-package}
case $build in /*) ;; *) build=$repo/$build ;; esac
work=$build/install-test
mkdir -p "$work"

# --- the package itself ----------------------------------------------------------
version=$(sed -n 's/^project(lumbra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
for field in "Package=lumbra" "Version=$version" "Architecture=$arch"; do
  [ "$(dpkg-deb -f "$deb" "${field%%=*}")" = "${field#*=}" ] ||
    fail "${field%%=*} is '$(dpkg-deb -f "$deb" "${field%%=*}")', not '${field#*=}'"
done
[ "$(basename "$deb")" = "lumbra_${version}_$arch.deb" ] || fail "package file named $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/ //g')
for needed in libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsodium23 libicu72 libheif1 ffmpeg \
  fonts-noto-cjk librsvg2-common; do
  grep -qxF "$needed" <<<"$depends" || fail "Depends lacks $needed: $(dpkg-deb -f "$deb" Depends)"
done
# The program, its menu entry, icon and manual, and nothing else.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
expected="./usr/bin/lumbra ./usr/share/applications/lumbra.desktop \
./usr/share/icons/hicolor/scalable/apps/lumbra.svg ./usr/share/man/man1/lumbra.1.gz "
[ "$files" = "$expected" ] || fail "the package holds: $files"
rm -rf "$work/contents"
dpkg-deb -x "$deb" "$work/contents"
# Hints count too: one says the entry would show twice in the menu.
validation=$(desktop-file-validate "$work/contents/usr/share/applications/lumbra.desktop" 2>&1) ||
  fail "the menu entry is not valid: $validation"
[ -z "$validation" ] || fail "the menu entry: $validation"
man_page=$work/contents/usr/share/man/man1/lumbra.1.gz
zcat "$man_page" | grep -q "^\.TH LUMBRA 1 .*\"Lumbra $version\"" || fail "the manual's version is not $version"
warnings=$(zcat "$man_page" | groff -k -man -Tutf8 -ww -z 2>&1)
[ -z "$warnings" ] || fail "the manual: $warnings"
echo "ok: $(basename "$deb"): Depends $(dpkg-deb -f "$deb" Depends)"
echo "ok: it holds $files; entry and manual are valid"

# --- a clean Debian 12 root --------------------------------------------------------
debian_mirrors
cached_base_root "$work"
root=$work/root
fresh_root "$root"
log "fresh root from $base"

out=$work/out
rm -rf "$out"
mkdir -p "$out"
rc=0
unshare --mount --propagation private \
  bash "$self" --inside "$root" "$deb" "$out" "$mirror" "$security" "$version" || rc=$?
# The mounts lived in the namespace that just ended; the root is a plain folder again.
[ -z "$(mounts_under "$root")" ] || fail "mounts left under $root: $(mounts_under "$root")"
if [ "$rc" -ne 0 ]; then
  echo "FAIL: the root is kept for a look: $root (logs in $out)" >&2
  exit "$rc"
fi
remove_root "$root"
log "PASS"

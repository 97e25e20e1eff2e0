#!/usr/bin/env bash
# The README's test command on a new user's machine: a clean Debian 12 root (the
# install test's cached debootstrap base) with only git and ca-certificates added,
# this repository's files as they are on disk (tracked and new ones, nothing git
# ignores: no build folders, no node modules), and ./scripts/test.sh run in it as
# root, which installs everything else itself.
#   tests/package/fresh_root_test.sh [command...]    (default: ./scripts/test.sh)
# Runs as root. The output goes to stdout and, each line stamped with the seconds
# since the start, to <package build>/fresh-root/test.log. The root is removed when
# the command passes and kept for a look when it fails. It has a network of its
# own (slirp4netns): its X displays and ports never meet this machine's.
set -euo pipefail
self=$(readlink -f "$0")
source "$(dirname "$self")/root_lib.sh"

# --- inside private mount and network namespaces --------------------------------
if [ "${1:-}" = --inside ]; then
  root=$2 mirror=$3 security=$4
  shift 4
  started=$SECONDS
  log() { echo "[inside +$((SECONDS - started))s] $*"; }
  cleanup() {
    local rc=$?
    set +e
    stop_root_processes || { echo "FAIL: processes left in the root: $(root_pids)" >&2; rc=1; }
    unmount_root || rc=1
    exit "$rc"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP

  # slirp4netns, started from outside, adds the way out.
  ip link set lo up
  has_route() { [ -n "$(ip route show default)" ]; }
  until_ok 30 has_route || fail "no network in the root's namespace"
  mount_root_basics
  mount_in_root /sys -t sysfs -o ro sysfs
  # slirp4netns's resolver, which asks this machine's.
  echo "nameserver 10.0.2.3" >"$root/etc/resolv.conf"
  set_up_root_apt
  # The authorities this machine added (a proxy's, say), for ca-certificates to take in.
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  log "apt-get install git ca-certificates"
  in_root sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends git ca-certificates' \
    >"$root/var/log/lumbra-base-apt.log" 2>&1 ||
    fail "apt-get in the root: $(tail -20 "$root/var/log/lumbra-base-apt.log")"

  log "in /root/lumbra: $*"
  # A login's environment and nothing of ours: no display, no terminal.
  chroot "$root" env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ${JOBS:+JOBS=$JOBS} \
    sh -c 'cd /root/lumbra && exec "$@"' sh "$@" </dev/null &
  # Waited for in the background, so a signal reaches the trap at once.
  rc=0
  wait $! || rc=$?
  log "the command ended with $rc"
  exit "$rc"
fi

# --- outside: tools, the root, the files, the network ----------------------------
[ "$(id -u)" -eq 0 ] || exec sudo -E bash "$self" "$@"
cd "$(dirname "$self")/../.."
repo=$(pwd)
(($#)) || set -- ./scripts/test.sh
build=${LUMBRA_PACKAGE_BUILD_DIR:-build-package}
case $build in /*) ;; *) build=$repo/$build ;; esac
work=$build/fresh-root
mkdir -p "$work"
# One run at a time: a second would remove the root under the first.
exec 9>"$work/lock"
flock -n 9 || { echo "FAIL: another run is using $work" >&2; exit 1; }
started=$SECONDS
log() { echo "[+$((SECONDS - started))s] $*"; }

# Everything to stdout as it comes, and stamped to the log.
stamp() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line"
    printf '[+%ds] %s\n' $((SECONDS - started)) "$line" >&3
  done 3>"$work/test.log"
}
exec > >(stamp) 2>&1
stamp_pid=$!
inside= slirp=
finish() {
  local rc=$?
  set +e
  if [ -n "$inside" ] && kill -0 "$inside" 2>/dev/null; then
    kill -TERM "$inside"
    wait "$inside"
  fi
  [ -z "$slirp" ] || { kill "$slirp" 2>/dev/null; wait "$slirp" 2>/dev/null; }
  exec >&- 2>&-
  wait "$stamp_pid"
  exit "$rc"
}
trap finish EXIT
trap 'echo "FAIL: stopped by a signal; ending what runs in the root" >&2; exit 130' INT TERM HUP

install_host_tools debootstrap slirp4netns iproute2 git

debian_mirrors
cached_base_root "$build/install-test"
root=$work/root
fresh_root "$root"
log "fresh root from $base"

# The files a commit of the work tree would hold, as they are on disk.
dest=$root/root/lumbra
mkdir -p "$dest"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi  # deleted ones are listed too
done | tar --null -T - -c | tar -C "$dest" -x
log "copied $(find "$dest" -type f | wc -l) files of $repo to /root/lumbra"

unshare --mount --net --propagation private \
  bash "$self" --inside "$root" "$mirror" "$security" "$@" &
inside=$!
# Until unshare has made the new namespace, slirp4netns would take this machine's.
own_net() { [ "$(readlink "/proc/$inside/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }
until_ok 10 own_net || fail "the root's network namespace was not made"
slirp4netns --configure --mtu=65520 --disable-host-loopback "$inside" tap0 >"$work/slirp4netns.log" 2>&1 &
slirp=$!
rc=0
wait "$inside" || rc=$?
# A signal here ends the wait early: wait for the cleanup inside too.
while kill -0 "$inside" 2>/dev/null; do wait "$inside" || rc=$?; done
inside=
# The mounts lived in the namespace that just ended; the root is a plain folder again.
[ -z "$(mounts_under "$root")" ] || fail "mounts left under $root: $(mounts_under "$root")"
if [ "$rc" -ne 0 ]; then
  echo "FAIL: $* in the fresh root ended with $rc; the root is kept for a look: $root" \
    "(log $work/test.log)" >&2
  exit "$rc"
fi
remove_root "$root"
log "PASS: $* in a fresh Debian 12 root"

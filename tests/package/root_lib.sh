# Sourced by the tests that run in a clean Debian 12 root (install_test.sh,
# fresh_root_test.sh), as root. The caller defines log. Sources until_ok.sh
# (set poll_pause before sourcing this to poll more slowly).
source "$(dirname "${BASH_SOURCE[0]}")/../support/until_ok.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Installs the Debian packages named that this machine lacks.
install_host_tools() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}"; }
}

# Mount points at or under a folder, in this mount namespace.
mounts_under() { awk -v d="$1" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo; }

# Removes a root folder, refusing while anything is mounted in it: a recursive
# delete through a bind mount of /dev would wipe the host's.
remove_root() {
  [ -e "$1" ] || return 0
  if [ -n "$(mounts_under "$1")" ]; then
    echo "FAIL: still mounted under $1, not removing it:" >&2
    mounts_under "$1" >&2
    exit 1
  fi
  rm -rf --one-file-system "$1"
}

# Sets mirror and security: LUMBRA_DEBIAN_MIRROR and LUMBRA_DEBIAN_SECURITY_MIRROR,
# else this machine's apt sources, else deb.debian.org.
debian_mirrors() {
  mirror=${LUMBRA_DEBIAN_MIRROR:-}
  security=${LUMBRA_DEBIAN_SECURITY_MIRROR:-}
  local sources
  sources=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
    2>/dev/null | grep -E '^[[:space:]]*(deb|URIs:)' || true)
  [ -n "$mirror" ] || mirror=$(grep -oE 'https?://[^ ]+/debian/?( |$)' <<<"$sources" | head -1 | tr -d ' ')
  [ -n "$security" ] ||
    security=$(grep -oE 'https?://[^ ]+/debian-security/?( |$)' <<<"$sources" | head -1 | tr -d ' ')
  mirror=${mirror:-http://deb.debian.org/debian}
  security=${security:-http://deb.debian.org/debian-security}
}

# cached_base_root <work folder>: sets base to the tarball of a debootstrap
# minbase bookworm root in that folder, made from $mirror when missing.
cached_base_root() {
  local work=$1
  base=$work/debian-bookworm-minbase.tar.gz
  [ -s "$base" ] && return 0
  mkdir -p "$work"
  log "no cached base root: debootstrap --variant=minbase bookworm from $mirror"
  remove_root "$work/base"
  # In a mount namespace of its own, whatever debootstrap mounts ends with it.
  unshare --mount --propagation private \
    debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    fail "debootstrap: $(tail -20 "$work/debootstrap.log")"
  rm -f "$work/base/var/cache/apt/archives/"*.deb
  tar -C "$work/base" --numeric-owner -czf "$base.new" .
  mv "$base.new" "$base"
  remove_root "$work/base"
  log "cached $base ($(du -h "$base" | cut -f1))"
}

# fresh_root <folder>: an unpacked copy of $base there, whatever was there before gone.
fresh_root() {
  remove_root "$1"
  mkdir -p "$1"
  tar -C "$1" --numeric-owner -xzf "$base"
}

# --- inside a private mount namespace; the caller sets root ---------------------
mounted=()

root_pids() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
  return 0
}
no_root_pids() { [ -z "$(root_pids)" ]; }
# Ends every process running in the root: TERM, then KILL after 10 seconds.
stop_root_processes() {
  local pids
  pids=$(root_pids)
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null
  until_ok 10 no_root_pids && return 0
  echo "info: still running 10 s after TERM:" >&2
  ps -o pid,stat,etime,cmd -p "$(root_pids | tr '\n' ,)0" >&2
  kill -KILL $(root_pids) 2>/dev/null
  until_ok 10 no_root_pids
}

mount_in_root() {  # mount_in_root <path in the root> <mount arguments...>
  local target=${root:?}$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}
# What a Debian machine has mounted for its programs: /proc and the host's devices.
mount_root_basics() {
  mount_in_root /proc -t proc proc
  mount_in_root /dev --bind /dev
  mount_in_root /dev/pts --bind /dev/pts
  mount_in_root /dev/shm --bind /dev/shm
}
# Unmounts in reverse order; false when anything stays mounted under the root.
unmount_root() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
  done
  mounted=()
  if [ -n "$(mounts_under "$root")" ]; then
    echo "FAIL: still mounted: $(mounts_under "$root" | tr '\n' ' ')" >&2
    return 1
  fi
}

in_root() {
  chroot "${root:?}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# The root's apt as a user's fresh Debian 12 machine: the same mirror as this one,
# with its updates, and no services started by package scripts.
set_up_root_apt() {
  : "${root:?}"
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  # A root thrown away after the test: dpkg need not sync every file it unpacks
  # (most of the time of a thousand packages).
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/test-root-unsafe-io"
}

# until_ok <seconds> <command...>: polls the command until it succeeds, every
# $poll_pause seconds (0.05 unless the caller sets it); false when time runs out.
until_ok() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep "${poll_pause:-0.05}"
  done
}

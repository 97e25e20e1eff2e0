#!/usr/bin/env bash
# The console options of the desktop program, with no display at all.
#   console_options_test.sh <lumbra> <project version> <artifact-dir>
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <lumbra> <project version> <artifact-dir>" >&2; exit 2; }
lumbra=$1 version=$2 out=$3
rm -rf "$out"
mkdir -p "$out/home"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# run <args...>: the program's exit code, stdout and stderr in rc, "$out/stdout", "$out/stderr".
run() {
  rc=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
    -u XDG_STATE_HOME HOME="$out/home" timeout 10 "$lumbra" "$@" \
    >"$out/stdout" 2>"$out/stderr" || rc=$?
}

# The package's version comes from CMake, the program's from app/version.h.
run --version
[ "$rc" -eq 0 ] && [ "$(cat "$out/stdout")" = "lumbra $version" ] && [ ! -s "$out/stderr" ] ||
  fail "--version: exit $rc, stdout '$(cat "$out/stdout")', stderr '$(cat "$out/stderr")'"

run --help
cp "$out/stdout" "$out/help"
[ "$rc" -eq 0 ] && [ ! -s "$out/stderr" ] && [ "$(head -1 "$out/help")" = "用法: lumbra [选项]" ] ||
  fail "--help: exit $rc, stderr '$(cat "$out/stderr")', first line '$(head -1 "$out/help")'"
for option in -h --help --version; do
  grep -qE -- "(^|[ ,])$option( |,|$)" "$out/help" || fail "--help does not list $option"
done
run -h
[ "$rc" -eq 0 ] && cmp -s "$out/stdout" "$out/help" || fail "-h differs from --help (exit $rc)"

# A wrong argument: nothing on stdout, the argument named on stderr, exit 2.
cases=(
  # arguments | what the first line of stderr says
  "--bogus|lumbra: 未知选项 '--bogus'"
  "-v|lumbra: 未知选项 '-v'"
  "photo.jpg|lumbra: 多余的参数 'photo.jpg'"
  "--version extra|lumbra: 多余的参数 'extra'"
  "--help --version|lumbra: 未知选项 '--version'"
)
for c in "${cases[@]}"; do
  read -ra args <<<"${c%%|*}"
  run "${args[@]}"
  [ "$rc" -eq 2 ] && [ ! -s "$out/stdout" ] && [ "$(head -1 "$out/stderr")" = "${c#*|}" ] &&
    grep -qF "lumbra --help" "$out/stderr" ||
    fail "'${c%%|*}': exit $rc, stdout '$(cat "$out/stdout")', stderr '$(cat "$out/stderr")'"
done

# Output that cannot be written is a failure.
rc=0
env -u DISPLAY "$lumbra" --version >/dev/full 2>/dev/null || rc=$?
[ "$rc" -eq 1 ] || fail "--version into a full disk: exit $rc"

# Answering an option touches nothing of the user's.
[ -z "$(ls -A "$out/home")" ] || fail "the options left files in HOME: $(find "$out/home")"

[ "$failed" -eq 0 ] || exit 1
echo PASS

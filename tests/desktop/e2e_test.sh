#!/usr/bin/env bash
# The whole way through with the real program, the real ffmpeg and a fake
# Ollama: real photos and a video dragged in, analysed, one name corrected by
# hand, renamed on disk, and after a restart renamed back.
#   e2e_test.sh <lumbra> <desktop_helper> <fake-ollama> <artifact-dir>
# The page is read through LUMBRA_STATUS_PROBE and driven, with DOM actions
# only, through LUMBRA_PAGE_DRIVER.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  [ $# -eq 4 ] || { echo "usage: $0 <lumbra> <desktop_helper> <fake-ollama> <artifact-dir>" >&2; exit 2; }
  out=$4
  rm -rf "$out"
  mkdir -p "$out"/{home,config,data,cache,tmp,driver}
  export HOME=$out/home XDG_CONFIG_HOME=$out/config XDG_DATA_HOME=$out/data \
         XDG_CACHE_HOME=$out/cache TMPDIR=$out/tmp NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inside "$@"
fi

shift
lumbra=$1 helper=$2 fake=$3 out=$4
probe=$out/probe.json
driver=$out/driver
media="$out/素材 e2e"
extra_env=(LUMBRA_PAGE_DRIVER="$driver")
source "$(dirname "$0")/shell_lib.sh"

# --- the page driver ----------------------------------------------------------
# page <js>: runs <js> as an async function body in the page's probe world;
# its JSON answer lands in $answer. A throw fails the test.
PRELUDE='const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
const until = async (what, test, ms = 30000) => {
  for (const end = Date.now() + ms; ; await new Promise((r) => setTimeout(r, 50))) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
  }
};
const put = (input, value) => {
  input.focus();
  input.value = value;
  input.dispatchEvent(new Event("input", {bubbles: true}));
  input.dispatchEvent(new Event("change", {bubbles: true}));
};'
scripts=0
answer=
page() {
  scripts=$((scripts + 1))
  local name
  name=$(printf '%03d' "$scripts")
  printf '%s\n%s\n' "$PRELUDE" "$1" >"$driver/$name.part"
  mv "$driver/$name.part" "$driver/$name.js"
  until_ok 90 test -f "$driver/$name.out" || fail "no answer to $name.js: $1"
  answer=$(cat "$driver/$name.out")
  case $answer in '{"error":'*) fail "$name.js failed: $answer";; esac
}
# The text of a JSON string answer (tabs and newlines made real).
text() {
  local s=${answer#\"}
  printf '%b' "${s%\"}"
}

# --- the fake model service ---------------------------------------------------
# It ends when its standard input closes, which is when this script ends.
mkfifo "$out/fake.in"
"$fake" <"$out/fake.in" >"$out/fake.out" 2>"$out/fake.err" &
exec 7>"$out/fake.in"
until_ok 10 grep -qs 'listening on' "$out/fake.out" || fail "the fake Ollama did not start"
endpoint=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$out/fake.out")
control=$(sed -n 's/.* control \(http:[^ ]*\).*/\1/p' "$out/fake.out")
[ -n "$endpoint" ] && [ -n "$control" ] || fail "unreadable: $(cat "$out/fake.out")"
# Every photo and video gets the same reply; the original name keeps the new names apart.
curl -fsS -X POST "$control/default" \
  -d '{"response":"{\"content\":\"彩色测试画面\",\"location\":\"测试场地\"}"}' >/dev/null ||
  fail "the fake Ollama refused its reply"
echo "ok: fake Ollama at $endpoint"

# --- real media ------------------------------------------------------------------
mkdir -p "$media"
ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240 -frames:v 1 "$media/桥边 01.jpg"
ffmpeg -loglevel error -f lavfi -i color=c=red:s=240x160 -frames:v 1 "$media/red square.jpg"
ffmpeg -loglevel error -f lavfi -i testsrc2=duration=1.5:size=320x240:rate=25 -pix_fmt yuv420p \
  "$media/街景 clip.mp4"
files=("桥边 01.jpg" "red square.jpg" "街景 clip.mp4")
count=${#files[@]}
declare -A sha
for f in "${files[@]}"; do sha[$f]=$(sha256sum <"$media/$f" | cut -d' ' -f1); done
edited="red square.jpg"
typed="e2e 手改的名字"

# What the folder holds, one "name sha256" line each, sorted.
holdings() {
  local f
  for f in "$media"/*; do printf '%s %s\n' "${f##*/}" "$(sha256sum <"$f" | cut -d' ' -f1)"; done | sort
}
before=$(holdings)

# --- settings written before the first start ----------------------------------------
mkdir -p "$XDG_CONFIG_HOME/com.corvane.reeltag.win"
cat >"$XDG_CONFIG_HOME/com.corvane.reeltag.win/settings.json" <<EOF
{
  "engine": "ollama",
  "ollamaEndpoint": "$endpoint",
  "ollamaModel": "qwen2.5vl:7b",
  "openaiModel": "qwen-vl-max",
  "openaiBaseUrl": "https://api.openai.com/v1",
  "openaiKey": "",
  "frameCount": 4,
  "includeDate": true,
  "includeLocation": true,
  "includeContent": true,
  "includeOriginal": true,
  "separator": "_",
  "usePathPlace": true,
  "useGpsGeocoding": false,
  "mediaTarget": "both",
  "autoCheckUpdate": false,
  "stopAtContainers": false
}
EOF

# --- first run: analyse, correct one name, rename ------------------------------------
start
page 'return $("#btn-media").textContent;'
[ "$answer" = '"处理对象：两者都处理"' ] || fail "the settings file was not used: $answer"
echo "ok: the settings file was read ($answer)"

# The folder dragged in from another program.
drag_in "$media"
page "return (await until('the rows', () => \$\$('#rows > .row').length === $count && \$\$('#rows > .row')))
  .map((r) => r.querySelector('.c-name').textContent).sort().join('\\n');"
[ "$(text)" = "$(printf '%s\n' "${files[@]}" | sort)" ] || fail "rows after the drop: $answer"
echo "ok: the dropped folder's $count files are listed"

page '$("#btn-analyze").click(); return true;'
until_ok 120 reads "\"status\":\"分析完成 $count/$count\"" || fail "the analysis did not finish"
generated=$(curl -fsS "$control/requests?path=/api/generate")
[ "$(grep -o '"path":"/api/generate"' <<<"$generated" | wc -l)" -eq "$count" ] ||
  fail "the model was asked $(grep -o '"path":"/api/generate"' <<<"$generated" | wc -l) times"
[ "$(grep -o 'qwen2.5vl:7b' <<<"$generated" | wc -l)" -eq "$count" ] || fail "not the configured model"
echo "ok: analysed: $(cat "$probe")"

screenshot "$out/analysed.png"
echo "ok: screenshot $out/analysed.png"

page "const row = \$\$('#rows > .row').find((r) => r.querySelector('.c-name').textContent === '$edited');
  row.click();
  const name = await until('the name field', () => \$('#detail-name'));
  put(name, '$typed');
  name.blur();
  return name.value;"
[ "$(text)" = "$typed" ] || fail "the name field holds $answer"

page "await until('the apply button', () => !\$('#btn-apply').disabled);
  \$('#btn-apply').click();
  await until('the rename dialog', () => \$('#dlg-apply').open);
  return \$\$('#apply-list .row').map((r) => r.querySelector('.from').textContent + '\\t'
    + r.querySelector('.to').textContent).join('\\n');"
plan=$(text)
echo "$plan" >"$out/plan.txt"
[ "$(wc -l <<<"$plan")" -eq "$count" ] || fail "the dialog offers: $plan"
grep -qxF "$edited"$'\t'"$typed.jpg" <<<"$plan" || fail "the corrected name is not offered: $plan"
page '$("#dlg-apply button[value=ok]").click(); return true;'
until_ok 30 reads '"status":"已重命名' || fail "the rename did not finish"
echo "ok: renamed: $(cat "$probe")"

# On disk: every file under its new name, with the same bytes, and nothing else.
expected=$(while IFS=$'\t' read -r from to; do printf '%s %s\n' "$to" "${sha[$from]}"; done <<<"$plan" | sort)
[ "$(holdings)" = "$expected" ] || fail "after the rename the folder holds:
$(holdings)
expected:
$expected"
echo "ok: on disk every file has its new name and its bytes"
close_and_check_exit

# --- second run: undo after a restart -----------------------------------------------
start
reads '"lumbra.lastUndoLog":' || fail "the undo log was not remembered"
page '$("#btn-undo").click(); return true;'
until_ok 30 reads "\"status\":\"已还原 $count 个文件\"" || fail "the undo did not finish"
[ "$(holdings)" = "$before" ] || fail "after the undo the folder holds:
$(holdings)
expected:
$before"
echo "ok: after a restart the undo put back every name, bytes unchanged"
close_and_check_exit

if grep -q '启动Lumbra失败' "$out/lumbra.err"; then fail "$(cat "$out/lumbra.err")"; fi
echo "PASS"

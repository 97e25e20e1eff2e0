#!/usr/bin/env bash
# ffmpeg_tools_test.sh BIN WINE-RUN PREFIX: the Windows ffprobe.exe and ffmpeg.exe
# in BIN, run under Wine (WINE-RUN PREFIX PROGRAM ...) with the program's own
# arguments, on clips this machine's ffmpeg makes in a temporary folder.
set -euo pipefail
bin=$1
shift
wine_run=("$@")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A Wine path for a file here: Wine's Z: drive is this machine's root.
win_path() { printf 'Z:%s' "${1//\//\\}"; }

make_clip() {  # FILE ENCODER [ffmpeg output options...]
  local file=$1 encoder=$2
  shift 2
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=320x240:r=25:d=3 \
    -f lavfi -i sine=f=440:d=3 -pix_fmt yuv420p -c:v "$encoder" -c:a aac \
    -metadata creation_time=2023-07-14T09:30:15.000000Z "$@" "$file"
}

# As media/metadata.cpp asks: the whole probe as JSON on standard output.
probe() {
  "${wine_run[@]}" "$bin/ffprobe.exe" -v quiet -pattern_type none -print_format json \
    -show_format -show_streams "file:$(win_path "$1")"
}

check_probe() {  # FILE CODEC LOCATION
  local file=$1 codec=$2 location=$3 json
  json=$(probe "$file") || { fail "ffprobe.exe exited $? on $(basename "$file")"; return; }
  jq -e . >/dev/null <<<"$json" || { fail "no JSON for $(basename "$file"): $json"; return; }
  local got
  got=$(jq -r '.format.duration // "0" | tonumber | . * 10 | round' <<<"$json")
  [ "$got" = 30 ] || fail "$(basename "$file"): duration $(jq -r .format.duration <<<"$json"), not 3 s"
  got=$(jq -r '[.streams[] | select(.codec_type == "video") | .codec_name, .width, .height] | join(" ")' <<<"$json")
  [ "$got" = "$codec 320 240" ] || fail "$(basename "$file"): video stream '$got', not '$codec 320 240'"
  got=$(jq -r '[.streams[] | select(.codec_type == "audio") | .codec_name] | join(" ")' <<<"$json")
  [ "$got" = aac ] || fail "$(basename "$file"): audio streams '$got', not 'aac'"
  got=$(jq -r '.format.tags.creation_time // ""' <<<"$json")
  [ "$got" = 2023-07-14T09:30:15.000000Z ] || fail "$(basename "$file"): creation_time '$got'"
  got=$(jq -r '[.format.tags | to_entries[] | select(.key | test("location")) | .value] | join(" ")' <<<"$json")
  [[ "$got" == *"$location"* ]] || fail "$(basename "$file"): location tags '$got', not $location"
}

# As media/photo.cpp asks for a frame: one JPEG, fitted into a 640 box, on standard output.
check_frame() {  # FILE AT: leaves the frame in FILE.jpg
  local file=$1 at=$2 jpeg=$1.jpg
  "${wine_run[@]}" "$bin/ffmpeg.exe" -hide_banner -loglevel error -ss "$at" \
    -i "file:$(win_path "$file")" \
    -vf "scale='min(iw,640)':'min(ih,640)':force_original_aspect_ratio=decrease" \
    -frames:v 1 -an -f image2pipe -c:v mjpeg -q:v 3 pipe:1 >"$jpeg" ||
    { fail "ffmpeg.exe exited $? for a frame of $(basename "$file")"; return; }
  local got
  got=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$jpeg" || true)
  [ "$got" = mjpeg,320,240 ] || fail "$(basename "$file"): frame at $at s read back as '$got'"
  # One frame, not a stream of them.
  got=$(ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$jpeg" || true)
  [ "$got" = 1 ] || fail "$(basename "$file"): $got frames in the JPEG output"
}

# As media/photo.cpp and media/frames.cpp ask for a photo fitted into a box, and
# for the montage of frames on a canvas of ffmpeg's own.
check_photo() {  # FILE
  local file=$1 out=$tmp/photo-out.jpg got
  "${wine_run[@]}" "$bin/ffmpeg.exe" -hide_banner -loglevel error -f image2 -pattern_type none \
    -i "file:$(win_path "$file")" \
    -vf "scale='min(iw,160)':'min(ih,160)':force_original_aspect_ratio=decrease" \
    -frames:v 1 -an -f image2pipe -c:v mjpeg -q:v 3 pipe:1 >"$out" ||
    { fail "ffmpeg.exe exited $? on photo $(basename "$file")"; return; }
  got=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$out" || true)
  [ "$got" = mjpeg,160,120 ] || fail "photo $(basename "$file") fitted read back as '$got'"
}
check_montage() {  # JPEG JPEG
  local out=$tmp/montage.jpg got
  "${wine_run[@]}" "$bin/ffmpeg.exe" -hide_banner -loglevel error -f lavfi -i color=c=black:s=668x254 \
    -f image2 -pattern_type none -i "file:$(win_path "$1")" \
    -f image2 -pattern_type none -i "file:$(win_path "$2")" \
    -filter_complex "[1:v]scale=320:240:force_original_aspect_ratio=decrease[s0];[2:v]scale=320:240:force_original_aspect_ratio=decrease[s1];[0:v][s0]overlay=x=8:y=7[o0];[o0][s1]overlay=x=340:y=7[o1]" \
    -map "[o1]" -frames:v 1 -q:v 2 -f image2pipe -c:v mjpeg pipe:1 >"$out" ||
    { fail "ffmpeg.exe montage exited $?"; return; }
  got=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$out" || true)
  [ "$got" = mjpeg,668,254 ] || fail "montage read back as '$got'"
}

# A name beyond ASCII, with a space, travels through Wine's UTF-16 command line.
phone="$tmp/海边 phone.mp4"
make_clip "$phone" libx264 -metadata location=+22.5430+114.0579/
check_probe "$phone" h264 +22.5430+114.0579/
check_frame "$phone" 1.500
check_montage "$phone.jpg" "$phone.jpg"

# "%03d" would be a numbered sequence to the image2 demuxer without "-pattern_type none".
photo="$tmp/IMG_%03d.png"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=s=640x480 -frames:v 1 "$tmp/photo.png"
mv "$tmp/photo.png" "$photo"
check_photo "$photo"

encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null)
if [[ "$encoders" == *" libx265 "* ]]; then
  make_clip "$tmp/camera.mov" libx265 -x265-params log-level=none \
    -metadata location=-33.8688+151.2093/
  check_probe "$tmp/camera.mov" hevc -33.8688+151.2093/
  check_frame "$tmp/camera.mov" 2.000
else
  echo "this machine's ffmpeg has no HEVC encoder: HEVC in MOV not checked"
fi

((failures == 0)) || exit 1
echo "ffprobe.exe and ffmpeg.exe: all checks passed"

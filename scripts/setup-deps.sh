#!/usr/bin/env bash
# Installs the Debian packages Lumbra builds, runs and tests with.
# Idempotent: packages already present are skipped, so a warm machine pays nothing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libfmt-dev nlohmann-json3-dev libicu-dev libhowardhinnant-date-dev tzdata
  libcurl4-openssl-dev libsodium-dev libcpp-httplib-dev libglib2.0-dev
  # HEIC/HEIF photos; brings libheif with its HEVC/AV1 decoders and the HEVC
  # encoder the tests make their HEIC files with
  libheif-dev
  # the desktop window and its web view
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # media tools: the real ones in tests too; exiftool writes test fixtures
  ffmpeg libimage-exiftool-perl
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev curl openssl
  # page tests in a real browser, and the desktop program under a virtual display
  chromium nodejs xvfb xauth xdotool x11-utils dbus-x11 at-spi2-core
  # a Chinese font and an emoji font (the self-check's marks), so the page renders
  # in screenshots and the real window as on a desktop
  fonts-wqy-microhei fonts-noto-color-emoji
  # fuzzing (libFuzzer, ASan, UBSan)
  clang-14 libclang-rt-14-dev
)
# npm for the page tests: Debian's, unless a Node.js from elsewhere (nodesource's
# bundles its own) already gives the command; Debian's would conflict with that one.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq || true
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

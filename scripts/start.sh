#!/usr/bin/env bash
# Builds the program and starts it.
#   scripts/start.sh            the desktop window (needs a display)
#   scripts/start.sh --bridge   the command surface on loopback instead, for a
#                               browser or the page tests (prints address and token)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ "${1:-}" = --bridge ]; then
  token="${LUMBRA_BRIDGE_TOKEN:-$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')}"
  echo "token: $token"
  exec build/bin/lumbra-bridge --port "${LUMBRA_BRIDGE_PORT:-0}" --token "$token"
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here. Start Lumbra on a desktop, or try: xvfb-run -a build/bin/lumbra" >&2
  echo "(scripts/start.sh --bridge serves the command surface on loopback instead.)" >&2
  exit 1
fi
exec build/bin/lumbra

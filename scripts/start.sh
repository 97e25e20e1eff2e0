#!/usr/bin/env bash
# Builds the program and starts it. Until the desktop window lands, this starts
# the command surface on loopback and prints where to reach it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
token="${LUMBRA_BRIDGE_TOKEN:-$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')}"
echo "token: $token"
exec build/bin/lumbra-bridge --port "${LUMBRA_BRIDGE_PORT:-0}" --token "$token"

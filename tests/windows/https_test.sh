#!/usr/bin/env bash
# https_test.sh BIN WINE-RUN PREFIX: the WinHTTP client's TLS test under Wine
# (WINE-RUN PREFIX PROGRAM ...), against this machine's openssl s_server with a
# self-signed certificate that no store trusts.
set -euo pipefail
bin=$1
shift
wine_run=("$@")
tmp=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

# A free port, then the server on it; it answers any request with a page.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
openssl s_server -quiet -www -accept "127.0.0.1:$port" -cert "$tmp/cert.pem" \
  -key "$tmp/key.pem" </dev/null >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

out=$(LUMBRA_UNTRUSTED_TLS_PORT=$port "${wine_run[@]}" "$bin/test_platform_win.exe" \
  --gtest_filter='WinHttpTls.*') || { echo "$out"; exit 1; }
echo "$out"
# A skip (the port not arriving) is no pass.
grep -q '^\[       OK \] WinHttpTls\.UntrustedCertificateIsRefused' <<<"$out"

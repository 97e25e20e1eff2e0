# Sourced by the page scripts: node modules, a configured build folder, a
# fresh lumbra-bridge (which also re-embeds changed page files) and fake-ollama.
#   LUMBRA_BUILD_DIR   build folder holding bin/lumbra-bridge (default: build)
build="${LUMBRA_BUILD_DIR:-build}"
modules=tests/page/node_modules

[ -x /usr/bin/chromium ] && command -v npm >/dev/null || bash scripts/setup-deps.sh

# npm ci when the modules are missing or were installed from another lockfile.
if ! cmp -s tests/page/package-lock.json "$modules/.lumbra-lock"; then
  npm ci --prefix tests/page --no-audit --no-fund --loglevel=error
  cp tests/page/package-lock.json "$modules/.lumbra-lock"
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S . -B "$build" "${generator[@]}" >/dev/null
fi
cmake --build "$build" -j"${JOBS:-2}" --target lumbra-bridge fake-ollama >/dev/null

export LUMBRA_BRIDGE="$PWD/$build/bin/lumbra-bridge"
export LUMBRA_FAKE_OLLAMA="$PWD/$build/bin/fake-ollama"

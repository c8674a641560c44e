#!/usr/bin/env bash
# Builds velminst as a static web page with Debian's emscripten (scripts/deps.sh web): the
# virtual PC, the installer and the decoder in WebAssembly, the page of web/ around them.
# The site goes to build-web/site/ (index.html, its script, the .wasm, the font). The same
# build makes velminst and velmpack as node programs over the host's files (build-web/).
#   --serve [PORT]      then serves the site on http://127.0.0.1:PORT/ (8093) until interrupted
#   --screenshot FILE   then takes the README's picture of the page (PNG) with Chromium
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6
scripts/deps.sh web

serve= shot=
port=8093
case "${1:-}" in
    --serve) serve=1; port=${2:-8093} ;;
    --screenshot) [ -n "${2:-}" ] || { echo "usage: scripts/web.sh --screenshot FILE" >&2; exit 2; }; shot=$2 ;;
    "") ;;
    *) echo "usage: scripts/web.sh [--serve [PORT] | --screenshot FILE]" >&2; exit 2 ;;
esac

# Debian's emscripten finds its JavaScript modules (acorn) through NODE_PATH.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
node=$(command -v node)
toolchain=$(dirname "$(readlink -f "$(command -v em++)")")/cmake/Modules/Platform/Emscripten.cmake
[ -f "$toolchain" ] || toolchain=/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake
# The page's JavaScript packages, exactly as the lock file names them.
if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
fi
# Built for size (the site's goal: 256 KiB compressed); the decoder for speed whatever the build
# type (web/CMakeLists.txt).
cmake -S . -B build-web -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_CROSSCOMPILING_EMULATOR="$node" \
      -DCMAKE_BUILD_TYPE=MinSizeRel -DVELM_WERROR=ON -DVELM_TESTS=OFF -DVELM_BENCH=OFF >/dev/null
cmake --build build-web -j"$jobs" --target velm_site velminst velmpack

if [ -n "$shot" ]; then
    "$node" tools/web_screenshot.mjs "$top/build-web/site" "$shot"
fi
if [ -n "$serve" ]; then
    # The server prints the address it listens on, once.
    exec "$node" web/serve.mjs "$top/build-web/site" "$port"
fi

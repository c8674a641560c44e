#!/usr/bin/env bash
# Installs the Debian packages the suite needs when they are missing (scripts/deps.sh test),
# builds everything and runs all tests twice: in a normal build (build/) and under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/). Warnings are errors. Then
# the WebAssembly build (scripts/web.sh, packages of scripts/deps.sh web): headless under
# node and as the page in headless Chromium, each against the normal build's velminst.
# --normal, --sanitize or --web runs only one of the three. JOBS sets the parallel jobs of
# the builds and of ctest (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh
scripts/deps.sh test

run() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DVELM_WERROR=ON -DVELM_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

web() {
    scripts/deps.sh web
    cmake -S . -B build -DVELM_WERROR=ON -DVELM_TESTS=ON -DVELM_BENCH=ON >/dev/null
    cmake --build build -j"$jobs" --target velminst demo_dist
    scripts/web.sh
    tests/web/node_test.sh build/src/frontend/velminst build-web/src/frontend/velminst.js build/demo_dist
    node tests/web/page_test.mjs build-web/site build/src/frontend/velminst build/demo_dist
}

case "${1:-}" in
    --normal) run build -DVELM_BENCH=ON ;;
    --sanitize) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
                    run build-asan -DVELM_SANITIZE=ON -DVELM_BENCH=OFF ;;
    --web) web ;;
    "") "$0" --normal && "$0" --sanitize && "$0" --web ;;
    *) echo "usage: scripts/test.sh [--normal|--sanitize|--web]" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Installs the Debian packages the suite needs when they are missing (scripts/deps.sh test),
# builds everything and runs all tests twice: in a normal build (build/) and under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/). Warnings are errors.
# --normal or --sanitize runs only one of the two.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
scripts/deps.sh test

run() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DVELM_WERROR=ON -DVELM_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

case "${1:-}" in
    --normal) run build -DVELM_BENCH=ON ;;
    --sanitize) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
                    run build-asan -DVELM_SANITIZE=ON -DVELM_BENCH=OFF ;;
    "") "$0" --normal && "$0" --sanitize ;;
    *) echo "usage: scripts/test.sh [--normal|--sanitize]" >&2; exit 2 ;;
esac

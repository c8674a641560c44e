#!/usr/bin/env bash
# Measures the page's goals (bench/web_goals.mjs): the site from scripts/web.sh, native
# velminst, the decoder benchmark and velmpack from a benchmark build in build-bench/. Exits
# with 1 when a goal is not met. VELM_GOALS_RUNS: the decoders' turns (15).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6
scripts/deps.sh demo bench web
scripts/web.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF -DVELM_BENCH=ON >/dev/null
cmake --build build-bench -j"$jobs" --target velminst velmpack lzw_bench demo_dist >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-bench/bench/lzw_bench --write-data "$work" >/dev/null
build-bench/src/velmpack/velmpack pack "$work/text-50000000" "$work/text.packed" >/dev/null
node bench/web_goals.mjs build-web/site build-bench/src/frontend/velminst build-bench/demo_dist "$work/text.packed" \
     build-bench/bench/lzw_bench

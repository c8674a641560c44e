#!/usr/bin/env bash
# Measures the page's goals (bench/web_goals.mjs): the site from scripts/web.sh, native
# velminst, the decoder benchmark and velmpack from a benchmark build in build-bench/.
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
native_ms=$(build-bench/bench/lzw_bench --benchmark_filter='BM_OurDecodeIntoMemory/data:0/bytes:50000000$' \
                --benchmark_repetitions=9 --benchmark_format=json 2>/dev/null |
            node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const r=JSON.parse(s).benchmarks.filter(x=>x.run_type==="iteration");console.log(Math.min(...r.map(b=>b.real_time*({ns:1e-6,us:1e-3,ms:1,s:1e3}[b.time_unit]))))})')
node bench/web_goals.mjs build-web/site build-bench/src/frontend/velminst build-bench/demo_dist "$work/text.packed" "$native_ms"

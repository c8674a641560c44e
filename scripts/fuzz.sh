#!/usr/bin/env bash
# Builds the packed-file decoder's libFuzzer target with clang in build-fuzz/ and runs it for
# SECONDS seconds (default 60) on a copy of the seed corpus; exits non-zero on a finding,
# whose reproducer is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case $seconds in ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;; esac
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" >/dev/null
cmake --build build-fuzz -j"$jobs" --target lzw_fuzz

corpus=build-fuzz/corpus
findings=build-fuzz/findings
mkdir -p "$corpus" "$findings"
cp -n fuzz/corpus/* "$corpus"/ 2>/dev/null || true
build-fuzz/lzw_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus"

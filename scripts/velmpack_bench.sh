#!/usr/bin/env bash
# Times `velmpack unpack` (and pack) as a whole process on the benchmark's data sets: text-like,
# structured binary and random, 450,000 bytes and 50 MB. Prints MB/s of unpacked bytes (best
# of RUNS runs) and the peak memory of one unpack. Release build in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
scripts/deps.sh demo bench
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF >/dev/null
cmake --build build-bench -j"$jobs" --target velmpack lzw_bench >/dev/null
velmpack=$PWD/build-bench/src/velmpack/velmpack

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
build-bench/bench/lzw_bench --write-data "$data"

# Best wall time in seconds of running "$@" (repeated so that one sample lasts >= 0.2 s).
best_time() {
    local reps=1 best="" t
    while :; do
        local start end
        start=$(date +%s%N)
        for ((i = 0; i < reps; i++)); do "$@" >/dev/null; done
        end=$(date +%s%N)
        t=$(( (end - start) / reps ))
        if (( end - start >= 200000000 )) || (( reps >= 1024 )); then break; fi
        reps=$((reps * 4))
    done
    best=$t
    for ((r = 1; r < runs; r++)); do
        start=$(date +%s%N)
        for ((i = 0; i < reps; i++)); do "$@" >/dev/null; done
        end=$(date +%s%N)
        t=$(( (end - start) / reps ))
        (( t < best )) && best=$t
    done
    echo "$best"
}

printf '%-22s %12s %12s %14s %14s\n' "data set" "bytes" "packed" "unpack MB/s" "pack MB/s" 
for f in text-450000 structured-450000 random-450000 text-50000000 structured-50000000 random-50000000; do
    in=$data/$f
    "$velmpack" pack "$in" "$in.pak"
    size=$(stat -c %s "$in")
    packed=$(stat -c %s "$in.pak")
    unpack_ns=$(best_time "$velmpack" unpack "$in.pak" -)
    pack_ns=$(best_time "$velmpack" pack "$in" "$in.again")
    awk -v f="$f" -v s="$size" -v p="$packed" -v u="$unpack_ns" -v k="$pack_ns" \
        'BEGIN { printf "%-22s %12d %12d %14.0f %14.0f\n", f, s, p, s / (u / 1e9) / 1e6, s / (k / 1e9) / 1e6 }'
done
if [ -x /usr/bin/time ]; then
    peak=$(/usr/bin/time -f %M "$velmpack" unpack "$data/random-50000000.pak" "$data/out" 2>&1 >/dev/null)
    echo "peak memory of velmpack unpack (50 MB, to a file): ${peak} KiB"
    peak=$(/usr/bin/time -f %M "$velmpack" pack "$data/random-50000000" "$data/out.pak" 2>&1 >/dev/null)
    echo "peak memory of velmpack pack (50 MB): ${peak} KiB"
fi

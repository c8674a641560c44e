#!/usr/bin/env bash
# Measures a full headless installation of the demo distribution with 8 save slots
# (wall time and peak memory, best of RUNS), next to `cp -r` of the installed result. A run
# counts only when velminst ended with status 0 and left its launcher, and every run's
# result is the same tree, byte for byte.
# usage: scripts/bench-install.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF -DVELM_BENCH=OFF >/dev/null
cmake --build build-release -j"$jobs" --target velminst demo_dist >/dev/null
velminst=$PWD/build-release/src/frontend/velminst
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/c"
cp -r build-release/demo_dist "$work/c/VELMDIST"

# OK, YES, 8 slots, ADLIB, then a key for the closing box.
keys() { printf '\r\0\x48\r8\r\0\x50\r\r'; }

best() { sort -g | head -n 1; }
measure() {   # prints "milliseconds kilobytes" of one run of "$@"; fails when the run fails
    local start=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null || return 1
    local end=$EPOCHREALTIME
    echo "$(( (${end/./} - ${start/./}) / 1000 )).$(( (${end/./} - ${start/./}) / 100 % 10 )) $(cat "$work/time")"
}

install_times=() install_kb=() cp_times=() cp_kb=()
for _ in $(seq "$runs"); do
    rm -rf "$work/c/VELM93" "$work/copy"
    if ! out=$(cd "$work/c/VELMDIST" && keys | VELM_DRIVE_C="$work/c" measure "$velminst") ||
        [ ! -s "$work/c/VELM93/VL.BAT" ]; then
        echo "bench-install: the installation failed" >&2
        exit 1
    fi
    if [ -d "$work/first" ]; then
        diff -r "$work/first" "$work/c/VELM93" >/dev/null ||
            { echo "bench-install: the installation left other files than the first run" >&2; exit 1; }
    else
        cp -r "$work/c/VELM93" "$work/first"
    fi
    read -r t kb <<<"$out"
    install_times+=("$t") install_kb+=("$kb")
    read -r t kb < <(measure cp -r "$work/c/VELM93" "$work/copy")
    cp_times+=("$t") cp_kb+=("$kb")
done
files=$(find "$work/c/VELM93" -type f | wc -l)
bytes=$(du -sb "$work/c/VELM93" | cut -f1)
echo "installed: $files files, $bytes bytes (best of $runs runs)"
printf 'velminst headless, 8 slots: %s ms, peak %s KiB\n' "$(printf '%s\n' "${install_times[@]}" | best)" "$(printf '%s\n' "${install_kb[@]}" | best)"
printf 'cp -r of the result:        %s ms, peak %s KiB\n' "$(printf '%s\n' "${cp_times[@]}" | best)" "$(printf '%s\n' "${cp_kb[@]}" | best)"

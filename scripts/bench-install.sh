#!/usr/bin/env bash
# Measures a full headless installation of the demo distribution with 8 save slots, durable
# when it ends (its files synced before the launcher is written), next to `cp -r` of the
# installed result followed by `sync -f` of the copy, on the same file system (the work
# directory: $TMPDIR, else /tmp; on a tmpfs the syncs cost nothing and the figures say
# little), the two taking turns, each after a `sync -f` so that neither pays for the other's
# writes: wall time of the bare process (no timing program around it), and peak memory in a
# run of its own under GNU time. A run counts only when velminst ended with status 0 and
# left its launcher, and every run's result is the same tree, byte for byte. Prints the
# median and best of RUNS runs of each and the median of the per-turn ratios. Release build
# in build-release/.
# usage: scripts/bench-install.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-21}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/bench-install.sh [RUNS]" >&2; exit 2; }
source scripts/bench-common.sh
release_build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/c"
cp -r build-release/demo_dist "$work/c/VELMDIST"
install_keys "$work/keys"

measure() {   # prints the microseconds of one run of "$@"; fails when the run fails
    local start=$EPOCHREALTIME
    "$@" <"$work/keys" >/dev/null || return 1
    local end=$EPOCHREALTIME
    echo "$(( ${end/./} - ${start/./} ))"
}
peak_kb() {   # the peak memory of one run of "$@"
    /usr/bin/time -f '%M' -o "$work/time" "$@" <"$work/keys" >/dev/null && cat "$work/time"
}

install_us=() cp_us=() ratios=()
for _ in $(seq "$runs"); do
    rm -rf "$work/c/VELM93" "$work/copy"
    sync -f "$work"
    if ! ti=$(cd "$work/c/VELMDIST" && VELM_DRIVE_C="$work/c" measure "$velminst") ||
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
    sync -f "$work"
    tc=$(measure sh -c 'cp -r "$1" "$2" && sync -f "$2"' sh "$work/c/VELM93" "$work/copy")
    install_us+=("$ti") cp_us+=("$tc")
    ratios+=("$(awk -v a="$ti" -v b="$tc" 'BEGIN { printf "%.3f", a / b }')")
done

report() {   # label, the name of the times array, the peak memory
    local -n times=$2
    printf '%-30s median %s, best %s, peak %s KiB\n' "$1" \
        "$(ms "$(printf '%s\n' "${times[@]}" | median)")" "$(ms "$(printf '%s\n' "${times[@]}" | least)")" "$3"
}
rm -rf "$work/c/VELM93" "$work/copy"
install_kb=$(cd "$work/c/VELMDIST" && VELM_DRIVE_C="$work/c" peak_kb "$velminst")
cp_kb=$(peak_kb sh -c 'cp -r "$1" "$2" && sync -f "$2"' sh "$work/c/VELM93" "$work/copy")
files=$(find "$work/c/VELM93" -type f | wc -l)
bytes=$(du -sb "$work/c/VELM93" | cut -f1)
echo "installed: $files files, $bytes bytes ($runs runs, taking turns)"
report "velminst headless, 8 slots:" install_us "$install_kb"
report "cp -r and sync -f of it:" cp_us "$cp_kb"
printf "velminst / (cp -r and sync -f), median of the turns: %sx\n" "$(printf "%s\n" "${ratios[@]}" | median)"

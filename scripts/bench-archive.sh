#!/usr/bin/env bash
# Measures a full headless installation of the demo distribution (8 save slots) from an
# archive drive, a solid 7z, a tar.gz and a zip of the set, next to `bsdtar -xf` of the same
# archive followed by the same installation from the extracted directory, the two taking
# turns: wall time of the bare processes (no timing program around them). A run counts
# only when velminst ended with status 0, and every run's result is the same tree, byte
# for byte, for both ways. Prints the median and best of RUNS runs of each and the median
# of the per-turn ratios. Release build in build-release/.
# usage: scripts/bench-archive.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-21}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/bench-archive.sh [RUNS]" >&2; exit 2; }
source scripts/bench-common.sh
release_build
demo_work
bsdtar --format 7zip -cf "$work/set.7z" -C "$work/set" .
bsdtar -czf "$work/set.tar.gz" -C "$work/set" .
bsdtar --format zip -cf "$work/set.zip" -C "$work/set" .

from_archive() {   # the installation with drive A: the archive $1; prints its microseconds
    local start end
    start=$(now_us)
    (cd "$work" && VELM_DRIVE_A="$1" VELM_DRIVE_C="$work/c" "$velminst" <"$work/keys" >/dev/null) || return 1
    end=$(now_us)
    echo "$((end - start))"
}
extracted() {   # bsdtar -xf of $1, then the installation from that directory
    local start end
    rm -rf "$work/x"
    mkdir "$work/x"
    start=$(now_us)
    bsdtar -xf "$1" -C "$work/x" || return 1
    (cd "$work/x" && VELM_DRIVE_C="$work/c" "$velminst" <"$work/keys" >/dev/null) || return 1
    end=$(now_us)
    echo "$((end - start))"
}
same_result() {   # the installation left the tree of the first run
    if [ -d "$work/first" ]; then
        diff -r "$work/first" "$work/c/VELM93" >/dev/null
    else
        cp -r "$work/c/VELM93" "$work/first"
    fi
}

report() {   # label, then the times
    local label=$1
    shift
    printf '  %-34s median %s, best %s\n' "$label" "$(ms "$(printf '%s\n' "$@" | median)")" \
        "$(ms "$(printf '%s\n' "$@" | least)")"
}

files=$(find "$work/set" -type f | wc -l)
bytes=$(du -sb "$work/set" | cut -f1)
echo "demo set: $files files, $bytes bytes ($runs runs of each, taking turns)"
for archive in set.7z set.tar.gz set.zip; do
    archive_us=() extract_us=() ratios=()
    for _ in $(seq "$runs"); do
        rm -rf "$work/c/VELM93"
        ta=$(from_archive "$work/$archive") && [ -s "$work/c/VELM93/VL.BAT" ] && same_result ||
            { echo "bench-archive: the installation from $archive failed" >&2; exit 1; }
        rm -rf "$work/c/VELM93"
        tx=$(extracted "$work/$archive") && [ -s "$work/c/VELM93/VL.BAT" ] && same_result ||
            { echo "bench-archive: bsdtar -xf and the installation from $archive failed" >&2; exit 1; }
        archive_us+=("$ta") extract_us+=("$tx")
        ratios+=("$(awk -v a="$ta" -v b="$tx" 'BEGIN { printf "%.3f", a / b }')")
    done
    echo "$archive ($(stat -c %s "$work/$archive") bytes):"
    report "velminst from the archive:" "${archive_us[@]}"
    report "bsdtar -xf, then velminst:" "${extract_us[@]}"
    printf '  archive / extracted, median of the turns: %sx\n' "$(printf '%s\n' "${ratios[@]}" | median)"
done

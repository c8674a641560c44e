#!/usr/bin/env bash
# Measures what the archive reader's default bounds must cover: for archives made by the
# usual tools at their highest settings, the least memory bound (--archive-reader-bytes,
# found by halving) under which velminst reads each, and the time velminst takes to read a
# large CD image and a large 7z (the reading alone: the run ends once the drive is read, as
# the start directory holds no distribution). The data is files of /usr: programs, libraries
# and text, as a game's set mixes them. Release build in build-release/.
# usage: scripts/bench-archive-bounds.sh [MiB]   (the size of the large image; 700 unless given)
set -euo pipefail
cd "$(dirname "$0")/.."
big_mib=${1:-700}
[[ $big_mib =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/bench-archive-bounds.sh [MiB]" >&2; exit 2; }
source scripts/bench-common.sh
release_build
for tool in xz zstd 7z bzip2 xorriso bsdtar; do
    command -v "$tool" >/dev/null || { echo "bench-archive-bounds: $tool is needed (xz-utils, zstd, p7zip-full, bzip2, xorriso, libarchive-tools)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/c"

fill() {   # directory $1 with about $2 MiB of files of /usr
    mkdir -p "$1"
    find /usr/lib /usr/share /usr/bin -type f -size -8M -readable -printf '%s %p\n' 2>/dev/null | sort -k2 |
        awk -v most=$(($2 << 20)) '{ total += $1; if (total <= most) print substr($0, index($0, " ") + 1) }' \
            >"$work/list"
    tar -cf - -T "$work/list" 2>/dev/null | tar -xf - -C "$1"
}

reads() {   # whether velminst reads archive $1 under the bound $2 (0: the default)
    local bound=()
    [ "$2" -gt 0 ] && bound=(--archive-reader-bytes "$2")
    local said
    said=$(VELM_DRIVE_C="$work/c" VELM_DRIVE_A="$1" "$velminst" "${bound[@]}" </dev/null 2>&1 >/dev/null || true)
    [[ $said != *"archive-reader-bytes"* ]]
}

least_bound() {   # the least bound under which $1 is read, to 1 MiB
    local low=0 high=$((2048 << 20))
    reads "$1" "$high" || { echo "more than 2 GiB"; return; }
    while [ $((high - low)) -gt $((1 << 20)) ]; do
        local mid=$(((low + high) / 2))
        if reads "$1" "$mid"; then high=$mid; else low=$mid; fi
    done
    echo "$((high >> 20)) MiB"
}

seconds() {   # velminst's reading of $1, in seconds
    local start end
    start=$(now_us)
    VELM_DRIVE_C="$work/c" VELM_DRIVE_A="$1" "$velminst" </dev/null >/dev/null 2>"$work/said" || true
    end=$(now_us)
    if grep -q "is an archive" "$work/said"; then cat "$work/said" >&2; exit 1; fi
    awk -v us=$((end - start)) 'BEGIN { printf "%.1f", us / 1e6 }'
}

echo "the default memory bound here: $(awk '/MemTotal/ { printf "%d MiB of physical memory", $2 / 1024 }' /proc/meminfo)"
# The dictionaries are full only for an input larger than them: 80 MiB of data.
fill "$work/d" 80
tar -cf "$work/d.tar" -C "$work/d" .
xz -9e -T1 -c "$work/d.tar" >"$work/d.tar.xz"
zstd -q --ultra -22 -c <"$work/d.tar" >"$work/d.tar.zst"
bzip2 -9 -c "$work/d.tar" >"$work/d.tar.bz2"
gzip -9 -c "$work/d.tar" >"$work/d.tar.gz"
(cd "$work/d" && 7z a -bd -mx=9 "$work/d.7z" . >/dev/null)
(cd "$work/d" && 7z a -bd -tzip -mx=9 "$work/d.zip" . >/dev/null)
echo "least reader bound for 80 MiB of /usr files:"
for a in d.tar.xz d.tar.zst d.7z d.tar.bz2 d.tar.gz d.zip; do
    printf '  %-12s %9s bytes  %s\n' "$a" "$(stat -c %s "$work/$a")" "$(least_bound "$work/$a")"
done
rm -rf "$work/d" "$work"/d.*

fill "$work/big" "$big_mib"
xorriso -as mkisofs -quiet -R -J -o "$work/big.iso" "$work/big" 2>/dev/null
(cd "$work/big" && 7z a -bd -mx=9 -mmt=1 "$work/big.7z" . >/dev/null)
rm -rf "$work/big"
echo "reading time (the reader takes one core; the default deadline: 5 s and 1 s for every 2 MiB):"
for a in big.iso big.7z; do
    mib=$(($(stat -c %s "$work/$a") >> 20))
    printf '  %-8s %5s MiB  %6s s  (deadline %s s)\n' "$a" "$mib" "$(seconds "$work/$a")" "$((5 + mib / 2))"
done

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ (the packed-file decoder, the FAT
# disk-image drive, the archive drive) and runs each for SECONDS seconds (default 60) on a
# copy of its seed corpus; exits non-zero on a finding, whose reproducer is left in
# build-fuzz/findings/. The drives' seeds are made with mkfs.fat and mcopy (dosfstools,
# mtools), bsdtar (libarchive-tools), fuzz/fat_seeds.py (damaged FAT images) and python3
# (archives of crafted shapes) when they are installed. The drive targets run under a
# memory limit: a drive takes memory by what its file really holds, never by what a count
# in it claims.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case $seconds in ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;; esac
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" >/dev/null
cmake --build build-fuzz -j"$jobs" --target lzw_fuzz fat_fuzz archive_fuzz

findings=build-fuzz/findings
mkdir -p build-fuzz/corpus build-fuzz/corpus-fat build-fuzz/corpus-archive "$findings"
cp -n fuzz/corpus/* build-fuzz/corpus/ 2>/dev/null || true

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$seeds/tree/GAME"
printf 'hello\r\n' > "$seeds/tree/README.TXT"
head -c 3000 /dev/zero | tr '\0' 'v' > "$seeds/tree/GAME/DATA.DAT"
if command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null; then
    mkfs.fat -C -n SEED "$seeds/floppy.img" 160 >/dev/null
    MTOOLS_SKIP_CHECK=1 mcopy -s -i "$seeds/floppy.img" "$seeds/tree/README.TXT" "$seeds/tree/GAME" ::/
    cp -n "$seeds/floppy.img" build-fuzz/corpus-fat/
    # A small FAT32 volume (fewer clusters than FAT32 usually has: its parameter block
    # makes it FAT32), its root directory a chain of clusters.
    # A FAT32 volume small enough for a seed has fewer clusters than the tools of FAT32 want:
    # mtools may refuse to copy into it, and then it is a seed as formatted.
    mkfs.fat -F 32 -C -n SEED "$seeds/fat32.img" 600 >/dev/null 2>&1
    MTOOLS_SKIP_CHECK=1 mcopy -s -i "$seeds/fat32.img" "$seeds/tree/README.TXT" "$seeds/tree/GAME" ::/ 2>/dev/null || true
    cp -n "$seeds/fat32.img" build-fuzz/corpus-fat/
fi
if command -v python3 >/dev/null; then
    python3 fuzz/fat_seeds.py build-fuzz/corpus-fat
fi
if command -v bsdtar >/dev/null; then
    for format in zip 7zip ustar; do
        bsdtar --format "$format" -cf "$seeds/seed.$format" -C "$seeds/tree" .
        cp -n "$seeds/seed.$format" build-fuzz/corpus-archive/
    done
fi
# Archives of crafted shapes: looping and greedy ones, legacy names, empty ones, links.
if command -v python3 >/dev/null; then
    mkdir -p "$seeds/shapes"
    python3 tests/support/archive_shapes.py --all "$seeds/shapes"
    cp -n "$seeds/shapes"/* build-fuzz/corpus-archive/
fi

run() {   # target, corpus, max_len, then flags of that target's own (a later flag wins)
    local target=$1 corpus=$2 max_len=$3
    "build-fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 \
        "${@:4}" -artifact_prefix="$findings/$target-" -print_final_stats=1 "$corpus"
}
run lzw_fuzz build-fuzz/corpus 65536
run fat_fuzz build-fuzz/corpus-fat 200000 -rss_limit_mb=1024 -malloc_limit_mb=16
# The archive drive's own memory (the reader is a process of its own, bounded by the
# target's limits): its index, its members kept in memory, an open file's copy. A finding
# in the reader's process is left as a file, not in the target's status.
found=$(find "$findings" -type f | wc -l)
run archive_fuzz build-fuzz/corpus-archive 65536 -rss_limit_mb=768 -malloc_limit_mb=4096
if [ "$(find "$findings" -type f | wc -l)" -ne "$found" ]; then
    echo "fuzz.sh: archive_fuzz: its reader process left findings in $findings" >&2
    exit 1
fi

#!/usr/bin/env bash
# Measures a full headless installation of the demo distribution (8 save slots) into a
# sparse 2 GiB FAT32 disk image made by mkfs.fat, given as drive C:, next to the same
# installation into a host directory: wall time of the bare processes, and peak memory in a
# run of its own under GNU time. A run counts only when velminst ended with status 0,
# fsck.fat -n finds nothing on the image and mtools reads back the tree of the directory
# installation, byte for byte. Prints the median and best of RUNS runs of each, the bytes
# the run changed in the image (in 4 KiB blocks), and the image's size on disk before and
# after (blocks of zeros stay holes). Release build in build-release/.
# usage: scripts/bench-image.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/bench-image.sh [RUNS]" >&2; exit 2; }
source scripts/bench-common.sh
release_build
demo_work
truncate -s 2G "$work/blank.img"
mkfs.fat -F 32 -n VELMBENCH "$work/blank.img" >/dev/null

into_image() {   # the installation into a fresh copy of the blank image; prints its microseconds
    local start end
    cp --sparse=always "$work/blank.img" "$work/disk.img"
    start=$(now_us)
    (cd "$work/set" && VELM_DRIVE_C="$work/disk.img" "$velminst" <"$work/keys" >/dev/null) || return 1
    end=$(now_us)
    echo "$((end - start))"
}
into_directory() {
    local start end
    rm -rf "$work/c/VELM93"
    start=$(now_us)
    (cd "$work/set" && VELM_DRIVE_C="$work/c" "$velminst" <"$work/keys" >/dev/null) || return 1
    end=$(now_us)
    echo "$((end - start))"
}
image_holds_the_installation() {
    fsck.fat -n "$work/disk.img" >"$work/fsck.txt" 2>&1 || { cat "$work/fsck.txt" >&2; return 1; }
    rm -rf "$work/out"
    mkdir "$work/out"
    MTOOLS_SKIP_CHECK=1 mcopy -s -n -i "$work/disk.img" ::/VELM93 "$work/out" &&
        diff -r "$work/c/VELM93" "$work/out/VELM93" >/dev/null
}
peak_kb() {   # the peak memory of one installation with drive C: $1
    (cd "$work/set" && VELM_DRIVE_C="$1" /usr/bin/time -f '%M' -o "$work/time" "$velminst" <"$work/keys" >/dev/null) &&
        cat "$work/time"
}

image_us=() dir_us=()
for _ in $(seq "$runs"); do
    td=$(into_directory) && [ -s "$work/c/VELM93/VL.BAT" ] ||
        { echo "bench-image: the installation into a directory failed" >&2; exit 1; }
    ti=$(into_image) && image_holds_the_installation ||
        { echo "bench-image: the installation into the image failed" >&2; exit 1; }
    image_us+=("$ti") dir_us+=("$td")
done
changed=$(python3 - "$work/blank.img" "$work/disk.img" <<'EOF'
import sys
n = 0
with open(sys.argv[1], 'rb') as a, open(sys.argv[2], 'rb') as b:
    while True:
        x, y = a.read(1 << 20), b.read(1 << 20)
        if not x and not y:
            break
        n += sum(1 for i in range(0, max(len(x), len(y)), 4096) if x[i:i + 4096] != y[i:i + 4096])
print(n * 4096)
EOF
)
rm -rf "$work/c/VELM93"
dir_kb=$(peak_kb "$work/c")
cp --sparse=always "$work/blank.img" "$work/disk.img"
image_kb=$(peak_kb "$work/disk.img")

report() {   # label, the name of the times array, the peak memory
    local -n times=$2
    printf '%-34s median %s, best %s, peak %s KiB\n' "$1" \
        "$(ms "$(printf '%s\n' "${times[@]}" | median)")" "$(ms "$(printf '%s\n' "${times[@]}" | least)")" "$3"
}
echo "installed: $(find "$work/c/VELM93" -type f | wc -l) files, $(du -sb "$work/c/VELM93" | cut -f1) bytes ($runs runs, taking turns)"
report "into a host directory:" dir_us "$dir_kb"
report "into a 2 GiB FAT32 image:" image_us "$image_kb"
echo "the image: $(stat -c %s "$work/disk.img") bytes, $changed bytes changed (4 KiB blocks)," \
    "$(du -k "$work/blank.img" | cut -f1) KiB on disk before, $(du -k "$work/disk.img" | cut -f1) KiB after"

#!/usr/bin/env bash
# Measures a full headless installation of the demo distribution (8 save slots) into a
# sparse 2 GiB FAT32 disk image made by mkfs.fat, given as drive C:, next to the same
# installation into a host directory: wall time of the bare processes, and peak memory in a
# run of its own under GNU time. A run counts only when velminst ended with status 0,
# fsck.fat -n finds nothing on the image and mtools reads back the tree of the directory
# installation, byte for byte. Prints the median and best of RUNS runs of each, the bytes
# the run changed in the image (in 4 KiB blocks), and the image's size on disk before and
# after (blocks of zeros stay holes).
#
# Then, as the superuser (the file systems are mounted on loop devices), installations
# into a 4 GiB FAT32 image holding 3.5 GB of other files on ext4, XFS and btrfs made in
# files of the work directory, each beside the same installation into a directory on that
# file system: the median and best time, the peak memory, and the extra room the commit
# took at its peak (sampled while it runs, and after it), and the time of a run over the
# image left at once (Alt-X: reading the volume, no commit). On ext4 also the time of
# `cp --sparse=always` of the image, alone and with the copy synced. Each goal is said met or missed: on XFS and btrfs at
# most twice the directory's time and no more extra room than the blocks changed; on ext4
# at most the time of the cp; peak memory under 16 MiB. A file system the kernel or mkfs
# lacks is skipped with a line. Release build in build-release/.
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

blocks_changed() {   # the bytes of 4 KiB blocks that differ between two files
    python3 - "$1" "$2" <<'EOF'
import sys
n = 0
with open(sys.argv[1], 'rb') as a, open(sys.argv[2], 'rb') as b:
    while True:
        x, y = a.read(1 << 20), b.read(1 << 20)
        if not x and not y:
            break
        if x != y:
            n += sum(1 for i in range(0, max(len(x), len(y)), 4096) if x[i:i + 4096] != y[i:i + 4096])
print(n * 4096)
EOF
}

image_us=() dir_us=()
for _ in $(seq "$runs"); do
    td=$(into_directory) && [ -s "$work/c/VELM93/VL.BAT" ] ||
        { echo "bench-image: the installation into a directory failed" >&2; exit 1; }
    ti=$(into_image) && image_holds_the_installation ||
        { echo "bench-image: the installation into the image failed" >&2; exit 1; }
    image_us+=("$ti") dir_us+=("$td")
done
changed=$(blocks_changed "$work/blank.img" "$work/disk.img")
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

# ---- A full 4 GiB image on ext4, XFS and btrfs ----
if [ "$(id -u)" -ne 0 ]; then
    echo "file systems: skipped (mounting them on loop devices needs the superuser)"
    exit 0
fi
mounted=()
trap 'for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# 3.5 GB of other files (seven of 500 MB, not compressible, not zeros) on a 4 GiB FAT32 image.
truncate -s 4G "$work/full.img"
mkfs.fat -F 32 -n VELMFULL "$work/full.img" >/dev/null
head -c 500000000 /dev/urandom >"$work/other.dat"
for i in 1 2 3 4 5 6 7; do MTOOLS_SKIP_CHECK=1 mcopy -i "$work/full.img" "$work/other.dat" "::/OTHER$i.DAT"; done
rm "$work/other.dat"
echo "the full image: 4 GiB, $(($(stat -c %b "$work/full.img") * 512)) bytes of data"

# Blocks a removed file freed are counted free only once the file system has let them go.
settle() { sync; sleep 1; sync; }
printf '\0\x2d' >"$work/alt_x"
used_bytes() { stat -f -c '%b %f %S' "$1" | awk '{ printf "%.0f\n", ($1 - $2) * $3 }'; }
# The installation into $1/disk.img, timed, under GNU time, with the room used on the file
# system sampled while it runs: sets us, kb and peak_room.
timed_image_run() {
    local mnt=$1 start end used peak=0 pid
    start=$(now_us)
    (cd "$work/set" && VELM_DRIVE_C="$mnt/disk.img" /usr/bin/time -f '%M' -o "$work/time" "$velminst" \
        <"$work/keys" >/dev/null) &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        used=$(used_bytes "$mnt")
        [ "$used" -gt "$peak" ] && peak=$used
        sleep 0.005
    done
    wait "$pid" || return 1
    end=$(now_us)
    settle
    used=$(used_bytes "$mnt")
    [ "$used" -gt "$peak" ] && peak=$used
    us=$((end - start)) kb=$(cat "$work/time") peak_room=$peak
}
goal() {   # what, met (1) or not (0)
    if [ "$2" -eq 1 ]; then echo "  goal met: $1"; else echo "  goal missed: $1"; fi
}

for type in ext4 xfs btrfs; do
    if ! command -v "mkfs.$type" >/dev/null; then echo "$type: skipped (mkfs.$type is missing)"; continue; fi
    mnt=$work/$type
    mkdir -p "$mnt"
    truncate -s 14G "$work/$type.fs"
    case $type in
    ext4) mkfs.ext4 -F -q "$work/$type.fs" ;;
    *) "mkfs.$type" -q -f "$work/$type.fs" >/dev/null ;;
    esac
    if ! mount -o loop "$work/$type.fs" "$mnt" 2>/dev/null; then
        echo "$type: skipped (cannot mount it on a loop device)"
        continue
    fi
    mounted+=("$mnt")
    mkdir -p "$mnt/c"
    cp --sparse=always --reflink=never "$work/full.img" "$mnt/pristine.img"
    img_us=() dir_us=() left_us=() cp_us=() cp_sync_us=() extra=0 image_kb=0
    for _ in $(seq "$runs"); do
        rm -rf "$mnt/c/VELM93"
        start=$(now_us)
        (cd "$work/set" && VELM_DRIVE_C="$mnt/c" "$velminst" <"$work/keys" >/dev/null) ||
            { echo "bench-image: the installation into a directory on $type failed" >&2; exit 1; }
        end=$(now_us)
        dir_us+=("$((end - start))")
        rm -f "$mnt/disk.img"
        cp --sparse=always --reflink=auto "$mnt/pristine.img" "$mnt/disk.img"
        settle
        before=$(used_bytes "$mnt")
        timed_image_run "$mnt" || { echo "bench-image: the installation into the image on $type failed" >&2; exit 1; }
        img_us+=("$us") image_kb=$kb
        # Start-up alone: the same image read and the run left at once (Alt-X), no commit.
        start=$(now_us)
        (cd "$work/set" && VELM_DRIVE_C="$mnt/disk.img" "$velminst" <"$work/alt_x" >/dev/null) || [ $? -eq 4 ]
        end=$(now_us)
        left_us+=("$((end - start))")
        [ $((peak_room - before)) -gt "$extra" ] && extra=$((peak_room - before))
        if [ "$type" = ext4 ]; then
            start=$(now_us)
            cp --sparse=always --reflink=never "$mnt/disk.img" "$mnt/cp.img"
            end=$(now_us)
            cp_us+=("$((end - start))")
            rm "$mnt/cp.img"
            sync
            # The same with the copy synced, as the commit syncs its copy.
            start=$(now_us)
            cp --sparse=always --reflink=never "$mnt/disk.img" "$mnt/cp.img" && sync "$mnt/cp.img"
            end=$(now_us)
            cp_sync_us+=("$((end - start))")
            rm "$mnt/cp.img"
            sync
        fi
    done
    fsck.fat -n "$mnt/disk.img" >/dev/null 2>&1 || { echo "bench-image: fsck.fat finds faults on $type" >&2; exit 1; }
    [ -n "${fs_changed:-}" ] || fs_changed=$(blocks_changed "$mnt/pristine.img" "$mnt/disk.img")
    img_med=$(printf '%s\n' "${img_us[@]}" | median) dir_med=$(printf '%s\n' "${dir_us[@]}" | median)
    echo "$type:"
    report "  into a directory:" dir_us "-"
    report "  into the full image:" img_us "$image_kb"
    report "  the image read, left at once:" left_us "-"
    echo "  extra room at the commit: $extra bytes; blocks changed: $fs_changed bytes"
    if [ "$type" = ext4 ]; then
        cp_med=$(printf '%s\n' "${cp_us[@]}" | median)
        cp_sync_med=$(printf '%s\n' "${cp_sync_us[@]}" | median)
        echo "  cp --sparse=always of the image: median $(ms "$cp_med"); with the copy synced: median $(ms "$cp_sync_med")"
        goal "at most the time of the cp" "$(awk -v a="$img_med" -v b="$cp_med" 'BEGIN { print (a <= b) ? 1 : 0 }')"
        goal "at most the time of the cp with the copy synced" \
            "$(awk -v a="$img_med" -v b="$cp_sync_med" 'BEGIN { print (a <= b) ? 1 : 0 }')"
    else
        goal "at most twice the directory's time" "$(awk -v a="$img_med" -v b="$dir_med" 'BEGIN { print (a <= 2 * b) ? 1 : 0 }')"
        goal "no more extra room than the blocks changed" "$([ "$extra" -le "$fs_changed" ] && echo 1 || echo 0)"
    fi
    goal "peak memory under 16 MiB" "$([ "$image_kb" -lt 16384 ] && echo 1 || echo 0)"
    rm -f "$mnt/disk.img" "$mnt/pristine.img"
    umount "$mnt"
    unset 'mounted[-1]'
    rm -f "$work/$type.fs"
done

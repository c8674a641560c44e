#!/usr/bin/env bash
# The WebAssembly build of velminst, run headless under node, against the native build:
# for each case of keys and set-up, the same transcript (cells form), the same exit status
# and the same files on drive C:, byte for byte.
# usage: tests/web/node_test.sh NATIVE_VELMINST WASM_VELMINST_JS DEMO_DIST_DIR
set -euo pipefail
native=$(realpath "$1") wasm=$(realpath "$2") dist=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# DOS key codes: Enter 13, Backspace 8, Up 0 72, Down 0 80, Alt-X 0 45.
E='\r' B='\b' U='\0\x48' D='\0\x50' X='\0\x2d'
# The questions: destination (Enter keeps it, Down Enter changes it), Copy YES (Up Enter),
# saves, sound (Down ADLIB, Up ROLAND, Enter alone NONE).
# name|keys|set-up|what the native run leaves on C:: VL.BAT in that directory, "nothing",
# or "partial" (the files copied before the error, no VL.BAT)
cases=(
    "adlib|$E$U${E}3$E$D$E$E||VELM93"
    "roland|$E$U${E}8$E$U$E$E||VELM93"
    "none|$E$U${E}1$E$E$E||VELM93"
    "change|$D${E}C:\\\\VELMX${B}S$E$U${E}2$E$E$E||VELMS"
    "no|$E$E$E||nothing"
    "alt-x|$X||nothing"
    "alt-x-at-sound|$E$U${E}3$E$X||nothing"
    "alt-x-ignored-at-saves|$E$U$E$X${D}4$E$U$E$E||VELM93"
    "missing-file|$E$U${E}3$E$E$E$E$E|missing|partial"
    "write-error|$E$U${E}3$E$E$E$E$E|blocked|nothing"
)

# run NAME PROGRAM... : the run in $work/NAME/{c,dist}, keys from $work/keys.
run() {
    local dir=$work/$1; shift
    rm -rf "$dir" && mkdir -p "$dir/c" && cp -r "$dist" "$dir/dist"
    case $setup in
        missing) rm "$dir/dist/mchfax" ;;
        blocked) mkdir -p "$dir/c/VELM93/HISCORES" ;;
    esac
    status=0
    (cd "$dir/dist" && "$@" --headless --transcript cells --drive "C=$dir/c" <"$work/keys" >"$dir/transcript" 2>"$dir/err") ||
        status=$?
    echo "$status" >"$dir/status"
    # Host places in the lines on stderr are named from the run's own directory.
    sed -i "s|$dir|RUN|g" "$dir/err"
}

for entry in "${cases[@]}"; do
    IFS='|' read -r name keys setup leaves <<<"$entry"
    printf "$keys" >"$work/keys"
    run native "$native"
    run wasm node "$wasm"
    for f in status err; do
        cmp -s "$work/native/$f" "$work/wasm/$f" || fail "$name: $f differs: $(cat "$work/native/$f") / $(cat "$work/wasm/$f")"
    done
    cmp -s "$work/native/transcript" "$work/wasm/transcript" ||
        fail "$name: transcripts differ: $(diff "$work/native/transcript" "$work/wasm/transcript" | head -5)"
    diff -r "$work/native/c" "$work/wasm/c" >/dev/null || fail "$name: drive C: differs: $(diff -r "$work/native/c" "$work/wasm/c" | head -3)"
    if [ "$leaves" = nothing ]; then
        [ -z "$(find "$work/native/c" -type f)" ] || fail "$name: the native run left files"
    elif [ "$leaves" = partial ]; then
        [ -n "$(find "$work/native/c" -type f)" ] && [ -z "$(find "$work/native/c" -name VL.BAT)" ] ||
            fail "$name: the native run did not stop in the copy"
    else
        [ -f "$work/native/c/$leaves/VL.BAT" ] || fail "$name: the native run did not install into $leaves"
    fi
done

# What this build leaves out is refused with its reason, before anything is drawn: the
# terminal front end (standard input and output are terminals to node even when piped)
# and drive files that are not FAT images.
mkdir -p "$work/c"
printf 'PK\005\006%018d' 0 >"$work/set.zip"
expect_refusal() {
    local want=$1; shift
    status=0
    node "$wasm" "$@" --drive "C=$work/c" </dev/null >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 2 ] && [ ! -s "$work/out" ] && grep -qF "$want" "$work/err" ||
        fail "$*: status $status, stderr '$(cat "$work/err")'"
}
expect_refusal "no terminal front end" --drive "A=$dist"
expect_refusal "archives are not available in this build" --headless --drive "A=$work/set.zip"

# velmpack of the same build packs as the native one, into a file of the same mode (the
# WebAssembly's C library starts with a file-creation mask of its own).
wasm_pack=$(dirname "$wasm")/../velmpack/velmpack.js
native_pack=$(dirname "$native")/../velmpack/velmpack
(umask 027 && "$native_pack" pack "$dist/hiscores" "$work/native.packed" && node "$wasm_pack" pack "$dist/hiscores" "$work/wasm.packed") >/dev/null ||
    fail "velmpack pack failed"
cmp -s "$work/native.packed" "$work/wasm.packed" || fail "velmpack packs otherwise under node"
[ "$(stat -c %a "$work/native.packed")" = "$(stat -c %a "$work/wasm.packed")" ] ||
    fail "velmpack's output: mode $(stat -c %a "$work/wasm.packed") under node, $(stat -c %a "$work/native.packed") native"

[ $failures -eq 0 ] || exit 1
echo "web node_test: ok (${#cases[@]} cases)"

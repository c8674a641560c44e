#!/usr/bin/env bash
# Makes the README's pictures of the installer's screens: builds velminst, velmshot and the
# demo distribution set in build-shots/, runs the installer headless on the key scripts
# below with VELM_TRANSCRIPT=cells, and has velmshot draw the chosen snapshot of each run
# into docs/screens/NAME.png. Installs what it needs (libpng-dev, the console font of
# console-data) through scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh shots
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
build=$top/build-shots
out=$top/docs/screens

cmake -S . -B "$build" -DVELM_TESTS=OFF -DVELM_BENCH=OFF -DVELM_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs" --target velminst velmshot demo_dist >/dev/null
velminst=$build/src/frontend/velminst
velmshot=$build/tools/velmshot
[ -x "$velmshot" ] || { echo "screenshots: velmshot was not built (is libpng-dev installed?)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# Key starts in a key script: every byte but the scan code that follows a 0.
count_keys() {
    local n=0 skip=0 byte
    for byte in $(printf "$1" | od -An -v -tu1); do
        if [ $skip -eq 1 ]; then skip=0; continue; fi
        [ "$byte" -eq 0 ] && skip=1
        n=$((n + 1))
    done
    echo $n
}

# shot NAME REACH LEAVE: a fresh drive C: with the distribution set in C:\VELMDIST; the
# installer is started there and given the keys REACH, then LEAVE. The picture is the
# snapshot taken before the first key of LEAVE is read.
shot() {
    local name=$1 reach=$2 leave=$3
    local c=$work/$name/c
    mkdir -p "$c"
    cp -r "$build/demo_dist" "$c/VELMDIST"
    local n=$(($(count_keys "$reach") + 1))
    local status=0
    (cd "$c/VELMDIST" && printf "$reach$leave" |
        VELM_DRIVE_C=$c VELM_TRANSCRIPT=cells "$velminst" >"$work/$name.cells") || status=$?
    if [ $status -ne 0 ]; then
        echo "screenshots: $name: velminst exited with $status" >&2
        exit 1
    fi
    if ! grep -q "^=== $n key " "$work/$name.cells"; then
        echo "screenshots: $name: snapshot $n is not a key wait" >&2
        exit 1
    fi
    "$velmshot" "$n=$out/$name.png" <"$work/$name.cells"
    echo "docs/screens/$name.png (snapshot $n)"
}

enter='\r'
up='\0\x48'
down='\0\x50'
alt_x='\0\x2d'

# The main screen with the destination menu.
shot main "" "$alt_x"
# CHANGE, and a path typed at the input.
shot path "$down$enter"'C:\\GAMES\\VELM93' "$enter$alt_x"
# OK: the confirmation, NO highlighted.
shot confirm "$enter" "$alt_x"
# YES, and a save-slot count typed.
shot saves "$enter$up$enter"4 "$enter$alt_x"
# The sound menu.
shot sound "$enter$up$enter"4"$enter" "$alt_x"
# ROLAND: the files are copied and the closing box waits for a key.
shot closing "$enter$up$enter"4"$enter$up$enter" "$enter"
[ -f "$work/closing/c/VELM93/VL.BAT" ] || { echo "screenshots: closing: nothing was installed" >&2; exit 1; }
# A destination on a drive that is not there: the error box.
shot error "$down$enter"'Q:\\VELM93'"$enter$up$enter"1"$enter$enter" "$enter"

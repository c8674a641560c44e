#!/usr/bin/env bash
# Installs the Debian packages it needs when they are missing (scripts/deps.sh demo),
# builds velminst, velmpack and their manual pages alone (no tests, benchmarks or giflib) in
# build-demo/, so that `cmake --install build-demo` works from it,
# makes the demo distribution set from the sample game, maps drive C: to build-demo/demo/c
# and runs the installer in this terminal from the distribution directory C:\VELMDIST.
# Afterwards it tells where the files went. With --build-only it stops after the build.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
scripts/deps.sh demo
build=$top/build-demo
cmake -S . -B "$build" -DVELM_TESTS=OFF -DVELM_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target velminst velmpack velm_man_pages demo_dist >/dev/null
[ "${1:-}" = --build-only ] && exit 0

c_root=$build/demo/c
dist=$c_root/VELMDIST
mkdir -p "$dist"
rm -rf "$dist" && cp -r "$build/demo_dist" "$dist"

cd "$dist"
status=0
"$build/src/frontend/velminst" --drive "C=$c_root" || status=$?
# On a terminal velminst itself tells where a finished installation lies.
if ! [ -t 0 ]; then
    echo "Drive C: is $c_root"
    if [ -f "$c_root/VELM93/VL.BAT" ]; then
        echo "Installed files (C:\\VELM93): $c_root/VELM93"
    fi
fi
exit $status

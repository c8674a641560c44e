#!/usr/bin/env bash
# Installs the Debian packages it needs when they are missing (scripts/deps.sh demo),
# builds velminst, velmpack and their manual pages alone (no tests, benchmarks or giflib) in
# build-demo/, so that `cmake --install build-demo` works from it,
# makes the demo distribution set from the sample game, maps drive C: to build-demo/demo/c
# and runs the installer in this terminal from the distribution directory C:\VELMDIST.
# Afterwards it tells where the files went. With --build-only it stops after the build.
# JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
. scripts/jobs.sh
scripts/deps.sh demo
build=$top/build-demo
echo "Building velminst in build-demo/ ($jobs jobs) ..."
cmake -S . -B "$build" -DVELM_TESTS=OFF -DVELM_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target velminst velmpack velm_man_pages demo_dist
[ "${1:-}" = --build-only ] && exit 0

c_root=$build/demo/c
dist=$c_root/VELMDIST
mkdir -p "$dist"
rm -rf "$dist" && cp -r "$build/demo_dist" "$dist"

cd "$dist"
status=0
"$build/src/frontend/velminst" --drive "C=$c_root" || status=$?
# On a terminal velminst itself tells where a finished installation lies; headless, only a
# finished installation (status 0) is told of, never one an earlier run left.
if ! [ -t 0 ]; then
    echo "Drive C: is $c_root"
    if [ "$status" -eq 0 ] && [ -f "$c_root/VELM93/VL.BAT" ]; then
        echo "Installed files (C:\\VELM93): $c_root/VELM93"
    fi
fi
exit $status

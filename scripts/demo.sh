#!/usr/bin/env bash
# Builds velminst and velmpack, makes the demo distribution set from the sample game,
# maps drive C: to build/demo/c and runs the installer in this terminal from the
# distribution directory C:\VELMDIST. Afterwards it tells where the files went.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DVELM_TESTS=OFF -DVELM_BENCH=OFF >/dev/null
cmake --build build -j"$jobs" --target velminst velmpack >/dev/null

c_root=$top/build/demo/c
dist=$c_root/VELMDIST
mkdir -p "$dist"
if cmake --build build --target demo_dist >/dev/null 2>&1; then
    rm -rf "$dist" && cp -r build/demo_dist "$dist"
fi

cd "$dist"
status=0
VELM_DRIVE_C=$c_root "$top/build/src/frontend/velminst" || status=$?
echo "Drive C: is $c_root"
if [ -d "$c_root/VELM93" ]; then
    echo "Installed files (C:\\VELM93): $c_root/VELM93"
fi
exit $status

#!/usr/bin/env bash
# Builds velminst and velmpack, makes the demo distribution set from the sample game,
# maps drive C: to build/demo/c and runs the installer in this terminal from the
# distribution directory C:\VELMDIST. Afterwards it tells where the files went.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs" --target velminst velmpack demo_dist >/dev/null

c_root=$top/build/demo/c
dist=$c_root/VELMDIST
mkdir -p "$dist"
rm -rf "$dist" && cp -r build/demo_dist "$dist"

cd "$dist"
status=0
VELM_DRIVE_C=$c_root "$top/build/src/frontend/velminst" || status=$?
echo "Drive C: is $c_root"
if [ -f "$c_root/VELM93/VL.BAT" ]; then
    echo "Installed files (C:\\VELM93): $c_root/VELM93"
fi
exit $status

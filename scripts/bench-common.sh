# What the installation benchmarks share (sourced, from the top of the tree): the Release
# build of velminst and the demo set in build-release/, the keys of the installation
# (OK, YES, 8 slots, ADLIB, then a key for the closing box), and the figures' arithmetic.

# Installs what the benchmarks need, builds, and sets $velminst.
release_build() {
    scripts/deps.sh demo bench
    local jobs
    jobs=$(nproc 2>/dev/null || echo 2)
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF -DVELM_BENCH=OFF >/dev/null
    cmake --build build-release -j"$jobs" --target velminst demo_dist >/dev/null
    velminst=$PWD/build-release/src/frontend/velminst
}
install_keys() { printf '\r\0\x48\r8\r\0\x50\r\r' >"$1"; }
# Sets $work, a new directory removed at exit, holding c/ (empty), set/ (the demo set) and
# keys (install_keys).
demo_work() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/c" "$work/set"
    cp -r build-release/demo_dist/. "$work/set/"
    install_keys "$work/keys"
}

now_us() { echo "${EPOCHREALTIME/./}"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
least() { sort -g | head -n 1; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }

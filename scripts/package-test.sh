#!/usr/bin/env bash
# Builds the Debian package in build-package/ (a release build without tests or
# benchmarks), checks its control data and contents, unpacks it into a scratch root and
# runs the installed programs from there: the copyright file against LICENSE, --version of
# both, velmpack on a file, man pages readable, and velminst headless to its Alt-X ending;
# then checks that the demo's build (scripts/demo.sh) installs with `cmake --install`.
# Needs cmake, g++, make, dpkg-dev (dpkg-shlibdeps), file and man-db.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
. scripts/jobs.sh   # JOBS, else every core
build=$top/build-package

fail() { echo "package-test: $*" >&2; exit 1; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF -DVELM_BENCH=OFF -DVELM_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
rm -f "$build"/velminst_*.deb
(cd "$build" && cpack -G DEB >/dev/null)

shopt -s nullglob
debs=("$build"/velminst_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one velminst_*.deb in $build, found ${#debs[@]}"
deb=${debs[0]}
echo "package: $deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Control data: name, section, maintainer, the shared libraries the programs need (the C++
# runtime is linked into them).
dpkg-deb --info "$deb" >"$scratch/info"
cat "$scratch/info"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = velminst ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = games ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
depended=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for lib in libc6 libncursesw6 libarchive13; do
    grep -qxF "$lib" <<<"$depended" || fail "Depends lacks $lib: $depends"
done

# Contents: the two programs, both manual pages, the README, the copyright file.
dpkg-deb --contents "$deb" >"$scratch/contents"
cat "$scratch/contents"
for path in ./usr/bin/velminst ./usr/bin/velmpack \
            ./usr/share/man/man1/velminst.1.gz ./usr/share/man/man1/velmpack.1.gz \
            ./usr/share/doc/velminst/README.md ./usr/share/doc/velminst/copyright; do
    awk '{print $NF}' "$scratch/contents" | grep -qxF "$path" || fail "package lacks $path"
done
if awk '{print $NF}' "$scratch/contents" | grep -q velmshot; then fail "velmshot is not to be installed"; fi

# Install into a scratch root and run what it installed.
root=$scratch/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin
for prog in velminst velmpack; do
    [ -x "$bin/$prog" ] || fail "$prog is not executable in the package"
    if ldd "$bin/$prog" | grep -q 'not found'; then fail "$prog lacks a shared library"; fi
done

# The copyright file: Debian's machine-readable form, with LICENSE's holder and text.
copyright=$root/usr/share/doc/velminst/copyright
licence_line=$(grep -m1 '^Copyright ' LICENSE)
head -1 "$copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable form"
grep -qxF "Copyright: ${licence_line#Copyright (c) }" "$copyright" || fail "the copyright file lacks '$licence_line'"
grep -qxF 'License: Expat' "$copyright" || fail "the copyright file names no Expat licence"
diff <(sed -n '/^License: /,$p' "$copyright" | tail -n +2 | sed 's/^ \.$//; s/^ //') \
     <(sed '1,/^Copyright /d' LICENSE | sed '1{/^$/d}') >/dev/null ||
    fail "the copyright file's licence text is not LICENSE's"

# --version of both: the version, then LICENSE's copyright line and the licence.
for prog in velminst velmpack; do
    version=$("$bin/$prog" --version)
    echo "$prog --version: $version"
    [ "$(head -1 <<<"$version")" = "$prog $(field Version)" ] || fail "$prog --version says '$version'"
    [ "$(sed -n 2p <<<"$version")" = "$licence_line" ] || fail "$prog --version lacks '$licence_line'"
    sed -n 3p <<<"$version" | grep -q '^License MIT' || fail "$prog --version names no licence"
done

# velmpack round trip on a small file.
head -c 20000 "$bin/velmpack" >"$scratch/sample"
"$bin/velmpack" pack "$scratch/sample" "$scratch/sample.pak"
"$bin/velmpack" test "$scratch/sample.pak" | grep -qxF "$scratch/sample.pak: ok, 20000 bytes" ||
    fail "velmpack test did not pass its own packed file"
"$bin/velmpack" unpack "$scratch/sample.pak" "$scratch/sample.out"
cmp -s "$scratch/sample" "$scratch/sample.out" || fail "velmpack unpack differs from the input"

# velminst headless, started beside a distribution file: Alt-X at the first menu ends with
# status 4 (left without installing) and two snapshots, the last one the cleared start-up mode; nothing is created on
# drive C: (the default one, below HOME).
mkdir "$scratch/set"
"$bin/velmpack" pack "$scratch/sample" "$scratch/set/hiscores"
status=0
(cd "$scratch/set" && printf '\000\055' | HOME=$scratch "$bin/velminst" >"$scratch/transcript") || status=$?
[ $status -eq 4 ] || fail "velminst exited with $status after Alt-X"
grep -q '^=== 1 key mode=03 rows=25 ' "$scratch/transcript" || fail "no first key snapshot"
grep -q '^=== 2 exit mode=03 rows=25 cursor=0,0 shape=0607$' "$scratch/transcript" || fail "no exit snapshot"
grep -q 'VELMARSH `93 INSTALL' "$scratch/transcript" || fail "the main screen's title is missing"
[ ! -e "$scratch/dos" ] || fail "Alt-X created drive C:'s root"

# A bad setting: one line on stderr, status 2.
status=0
VELM_ADAPTER=nosuch "$bin/velminst" </dev/null >/dev/null 2>"$scratch/err" || status=$?
[ $status -eq 2 ] || fail "a bad VELM_ADAPTER gave status $status"
grep -q VELM_ADAPTER "$scratch/err" || fail "the message does not name VELM_ADAPTER"

# The manual pages read without warnings.
for page in velminst velmpack; do
    file=$root/usr/share/man/man1/$page.1.gz
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANROFFOPT=-ww man -l "$file" 2>&1 >/dev/null) ||
        fail "man -l $page failed"
    [ -z "$out" ] || fail "man -l $page warns: $out"
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q 'EXIT STATUS' ||
        fail "$page(1) has no EXIT STATUS section"
done

# The demo's build (only the programs and their manual pages) installs as any other does.
scripts/demo.sh --build-only
cmake --install "$top/build-demo" --prefix "$scratch/prefix" >/dev/null
for path in bin/velminst bin/velmpack share/man/man1/velminst.1.gz share/man/man1/velmpack.1.gz; do
    [ -e "$scratch/prefix/$path" ] || fail "cmake --install of build-demo did not install $path"
done

echo "package-test: ok"

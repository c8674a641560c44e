#!/usr/bin/env bash
# The Debian packages that building, testing and checking velminst need, in one list, and
# their installation. scripts/demo.sh, scripts/test.sh and .ci/run start with it.
#
# usage: scripts/deps.sh [--print|--check] PROFILE...
#   PROFILE   demo  build and run the demo (compiler, CMake, ncursesw, libarchive)
#             test  build and pass the whole test suite (normal and sanitizer builds; mkfs.xfs
#                   and mkfs.btrfs for the disk image commit on those file systems)
#             ci    what .ci/run does besides: fuzzing, the Debian package check, velmshot built
#             shots scripts/screenshots.sh
#             bench what the benchmark scripts add to the demo's (Google Benchmark, giflib,
#                   GNU time for peak memory, dosfstools and mtools for the disk image,
#                   xfsprogs and btrfs-progs for its file systems)
#             web   scripts/web.sh and the page's tests (emscripten, node and npm, the console
#                   font of the page, Chromium for the browser tests)
#   (none)    installs what is missing: `apt-get update` once, only when something is
#             missing, then `apt-get install -y --no-install-recommends`. When not run as
#             root and something is missing: one line with the command to run, exit 1.
#   --print   lists the packages of the profiles, one a line, and changes nothing.
#   --check   lists the missing ones, one a line; exit 1 when any is missing.
set -euo pipefail

# One line per package: the package, then the profiles that need it. A new package is one
# line here; a profile that needs it names it.
PACKAGES='
cmake             demo test ci shots
g++               demo test ci shots
make              demo test ci shots
libncurses-dev    demo test ci shots
libarchive-dev    demo test ci shots
libgtest-dev           test ci
libgmock-dev           test ci
libbenchmark-dev       test ci     bench
libgif-dev             test ci     bench
tmux                   test ci
dosfstools             test ci     bench web
mtools                 test ci     bench web
dosbox                 test ci
xorriso                test ci
libarchive-tools       test ci     bench
p7zip-full             test ci     bench
python3                test ci     bench
xfsprogs               test ci     bench
btrfs-progs            test ci     bench
strace                 test ci
pkg-config                  ci
clang                       ci
libclang-rt-dev             ci
dpkg-dev                    ci
file                        ci
man-db                      ci
libpng-dev                  ci shots
console-data                   shots       web
time                                 bench
zstd                                 bench
xz-utils                             bench
bzip2                                bench
emscripten                                 web
nodejs                                     web
npm                                        web
chromium                                   web
'

me=deps.sh
usage() { echo "usage: scripts/deps.sh [--print|--check] demo|test|ci|shots|bench|web..." >&2; exit 2; }

mode=install
case "${1:-}" in
    --print) mode=print; shift ;;
    --check) mode=check; shift ;;
esac
[ $# -gt 0 ] || usage

wanted=()
for profile in "$@"; do
    case $profile in demo|test|ci|shots|bench|web) ;; *) echo "$me: unknown profile '$profile'" >&2; usage ;; esac
    while read -r package profiles; do
        [ -n "$package" ] || continue
        for p in $profiles; do
            if [ "$p" = "$profile" ]; then
                case " ${wanted[*]-} " in *" $package "*) ;; *) wanted+=("$package") ;; esac
            fi
        done
    done <<<"$PACKAGES"
done

if [ $mode = print ]; then
    printf '%s\n' "${wanted[@]}"
    exit 0
fi

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || status=
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
# A package that an installed one provides is there too (npm comes with some builds of nodejs).
if [ ${#missing[@]} -gt 0 ]; then
    provided=$(dpkg-query -W -f='${Status}|${Provides}\n' 2>/dev/null |
               sed -n 's/^install ok installed|//p' | tr ',' '\n' | sed 's/(.*//; s/^ *//; s/ *$//') || provided=
    still=()
    for package in "${missing[@]}"; do
        grep -qxF "$package" <<<"$provided" || still+=("$package")
    done
    missing=(${still[@]+"${still[@]}"})
fi

if [ $mode = check ]; then
    [ ${#missing[@]} -eq 0 ] || { printf '%s\n' "${missing[@]}"; exit 1; }
    exit 0
fi

[ ${#missing[@]} -gt 0 ] || exit 0
command="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "$me: missing Debian packages; as root, run: $command" >&2
    exit 1
fi
echo "$me: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"

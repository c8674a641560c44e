#!/usr/bin/env bash
# scripts/deps.sh against a pretend Debian: dpkg-query, apt-get and id on PATH are fakes
# that read which packages are installed from a file and log every apt-get call, so the
# machine's own packages are never touched.
# usage: tests/deps_test.sh PATH/TO/scripts/deps.sh
set -euo pipefail
deps=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE, or without PACKAGE: status|provides of every package
for p; do :; done
case $p in -f=*) [ -f "$FAKE_ROOT/provides" ] && sed 's/^/install ok installed|/' "$FAKE_ROOT/provides"; exit 0 ;; esac
if grep -qxF "$p" "$FAKE_ROOT/installed"; then printf 'install ok installed'; exit 0; fi
echo "dpkg-query: no packages found matching $p" >&2
exit 1
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_ROOT/apt.log"
[ "$1" = install ] || exit 0
[ -z "${FAKE_APT_FAILS:-}" ] || exit 100
shift
for p; do case $p in -*) ;; *) echo "$p" >>"$FAKE_ROOT/installed" ;; esac; done
EOF
cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo "${FAKE_UID:-0}"
EOF
chmod +x "$work/bin/"*

# run [ENV=VALUE...] -- ARGS...: deps.sh in the pretend machine; sets status, out, err, apt.
run() {
    local env=()
    while [ "$1" != -- ]; do env+=("$1"); shift; done
    shift
    : >"$work/apt.log"
    status=0
    env PATH="$work/bin:$PATH" FAKE_ROOT="$work" "${env[@]}" "$deps" "$@" >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out") err=$(cat "$work/err") apt=$(cat "$work/apt.log")
}
installed() { printf '%s\n' "$@" >"$work/installed"; : >"$work/provides"; }

demo=$(printf '%s\n' cmake g++ make libncurses-dev libarchive-dev)

# The profiles: demo is the compiler, CMake and the product's libraries, nothing of the tests.
run -- --print demo
[ "$status" -eq 0 ] && [ "$out" = "$demo" ] || fail "demo profile is: $out"
run -- --print test
for p in cmake libncurses-dev libgtest-dev libgmock-dev libbenchmark-dev libgif-dev tmux; do
    grep -qxF "$p" <<<"$out" || fail "test profile lacks $p"
done
grep -qxF clang <<<"$out" && fail "test profile has the fuzzing compiler"
run -- --print test ci
[ "$(sort <<<"$out" | uniq -d)" = "" ] || fail "a package is listed twice: $out"
for p in libgif-dev clang libclang-rt-dev dpkg-dev file man-db pkg-config; do
    grep -qxF "$p" <<<"$out" || fail "test+ci lacks $p"
done

# Everything there: nothing is run, nothing said.
installed $demo
run -- demo
[ "$status" -eq 0 ] && [ -z "$apt" ] && [ -z "$err" ] || fail "all installed: status $status, apt '$apt', err '$err'"
run -- --check demo
[ "$status" -eq 0 ] && [ -z "$out" ] || fail "--check with all installed: $status '$out'"

# Two missing, as root: one update, then one install of exactly those two.
installed cmake make libarchive-dev
run -- --check demo
[ "$status" -eq 1 ] && [ "$out" = "$(printf '%s\n' g++ libncurses-dev)" ] || fail "--check: $status '$out'"
[ -z "$apt" ] || fail "--check ran apt-get: $apt"
run -- demo
[ "$status" -eq 0 ] || fail "install as root: status $status, $err"
[ "$apt" = "$(printf '%s\n' 'apt-get update' 'apt-get install -y --no-install-recommends g++ libncurses-dev')" ] ||
    fail "apt-get calls: $apt"
run -- demo
[ -z "$apt" ] || fail "a second run installed again: $apt"

# Missing and not root: one line with the command, exit 1, no apt-get.
installed cmake g++ make
run FAKE_UID=1000 -- demo
[ "$status" -eq 1 ] || fail "not root: status $status"
[ -z "$apt" ] || fail "not root ran apt-get: $apt"
[ "$err" = "deps.sh: missing Debian packages; as root, run: apt-get install -y --no-install-recommends libncurses-dev libarchive-dev" ] ||
    fail "not root says: $err"
# Not root with nothing missing is fine.
installed $demo
run FAKE_UID=1000 -- demo
[ "$status" -eq 0 ] || fail "not root, nothing missing: status $status"

# A package that an installed one provides is not missing; one provided by nothing is.
installed emscripten chromium console-data dosfstools mtools
echo 'nodejs-pretend|nodejs-doc, npm (= 10.9.3), nodejs-legacy' >"$work/provides"
run -- --check web
[ "$status" -eq 1 ] && [ "$out" = nodejs ] || fail "--check web with npm provided: $status '$out'"

# A failed installation fails the script.
installed cmake
run FAKE_APT_FAILS=1 -- demo
[ "$status" -ne 0 ] || fail "a failed apt-get install gave status 0"

# Wrong usage.
for args in "" "--print" "nosuch" "demo nosuch"; do
    # shellcheck disable=SC2086
    run -- $args
    [ "$status" -eq 2 ] || fail "'$args' gave status $status"
    [ -z "$apt" ] || fail "'$args' ran apt-get"
done

[ $failures -eq 0 ] || exit 1
echo "deps_test: ok"

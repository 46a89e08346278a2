#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the library and the shredder tool in build/demo/ (installing what
# the build needs first, as root on Debian, or printing the install line),
# then runs the tool's demo: a sample tree in a temporary directory, shredded
# with the progress display. The tool lands in build/demo/tools/shredder,
# the library in build/demo/libshred.so.1.
# A failing configure or build prints its whole output, which names what is
# missing; the output of both is kept in build/demo/configure.log and
# build/demo/build.log.
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh
# shellcheck disable=SC2086
ensure_packages $deps_build

# run LOG WHAT COMMAND...: runs COMMAND with its output in LOG, printed whole,
# with the packages the build needs, if the command fails.
run() {
    log=$1
    what=$2
    shift 2
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "demo: the $what failed (log: $log); the build needs the packages" \
            "$deps_build" >&2
        exit 1
    fi
}
mkdir -p build/demo
run build/demo/configure.log configure \
    cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DSHRED_BUILD_TESTS=OFF
run build/demo/build.log build cmake --build build/demo -j "$(nproc 2>/dev/null || echo 2)"
echo "demo: built build/demo/tools/shredder and build/demo/libshred.so.1"
exec build/demo/tools/shredder --demo

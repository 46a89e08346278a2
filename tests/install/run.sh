#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, then builds and runs a C99 and a
# C++ client against it: through plain pkg-config (the .pc file must find
# the prefix by itself, also after the whole tree is moved elsewhere) and
# through find_package. Then the examples (examples/ beside tests/), which
# must be the C examples of doc/api.md word for word, are built as C99 and as C++
# against the installed tree, with the library found through an RPATH, and
# run on files of their own.
# Usage: run.sh BUILD-DIR CLIENT-DIR [C-COMPILER [C++-COMPILER]]
set -eu
build_dir=$1
client_dir=$2
cc=${3:-cc}
cxx=${4:-$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null)}
cxx=${cxx:-c++}
scratch=$(mktemp -d)
# The install below rewrites the build tree's install_manifest.txt, which
# must go on naming the caller's own install for the target uninstall.
manifest=$build_dir/install_manifest.txt
if [ -f "$manifest" ]; then
    cp -p "$manifest" "$scratch/manifest"
    trap 'mv "$scratch/manifest" "$manifest"; rm -rf "$scratch"' EXIT
else
    trap 'rm -f "$manifest"; rm -rf "$scratch"' EXIT
fi

fail() { echo "install: $*" >&2; exit 1; }

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
cp "$manifest" "$scratch/prefix.manifest"
[ -f "$scratch/prefix/include/shred.h" ] || fail "shred.h not installed"
pc=$(find "$scratch/prefix" -name shred.pc | head -n 1)
[ -n "$pc" ] || fail "shred.pc not installed"
# Where the library lands relative to the prefix (lib, lib64, lib/<triplet>).
libdir_rel=$(dirname "$(dirname "${pc#"$scratch/prefix/"}")")
[ -e "$scratch/prefix/$libdir_rel/libshred.so" ] || fail "libshred.so not beside shred.pc"

# pkg_config_clients PREFIX: builds and runs both clients with the flags that
# plain pkg-config gives for the tree at PREFIX.
pkg_config_clients() {
    prefix=$1
    libdir=$prefix/$libdir_rel
    PKG_CONFIG_PATH=$libdir/pkgconfig
    export PKG_CONFIG_PATH
    for variable in prefix libdir includedir; do
        value=$(pkg-config --variable="$variable" shred)
        case "$variable" in
            prefix) expected=$prefix ;;
            libdir) expected=$libdir ;;
            includedir) expected=$prefix/include ;;
        esac
        [ "$(cd "$value" 2>/dev/null && pwd -P)" = "$(cd "$expected" && pwd -P)" ] ||
            fail "pkg-config gives $variable=$value, not $expected"
    done
    cflags=$(pkg-config --cflags shred)
    libs=$(pkg-config --libs shred)
    # shellcheck disable=SC2086
    "$cc" -std=c99 -Wall -Wextra -Werror -pedantic $cflags -o "$scratch/client_pc" \
        "$client_dir/main.c" $libs
    LD_LIBRARY_PATH=$libdir "$scratch/client_pc"
    # shellcheck disable=SC2086
    "$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic $cflags -o "$scratch/client_pc_cxx" \
        "$client_dir/main.cpp" $libs
    LD_LIBRARY_PATH=$libdir "$scratch/client_pc_cxx"
    unset PKG_CONFIG_PATH
}

pkg_config_clients "$scratch/prefix"
"$(dirname "$0")/examples.sh" "$scratch/prefix/$libdir_rel/pkgconfig" \
    "$client_dir/../../examples" "$client_dir/../../doc/api.md" "$cc" "$cxx"
# A relocatable install keeps working when the whole tree moves.
mv "$scratch/prefix" "$scratch/moved"
pkg_config_clients "$scratch/moved"
mv "$scratch/moved" "$scratch/prefix"

# find_package(shred) giving shred::shred.
cmake -S "$client_dir" -B "$scratch/client_build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$scratch/client_build" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/$libdir_rel" "$scratch/client_build/client"
LD_LIBRARY_PATH="$scratch/prefix/$libdir_rel" "$scratch/client_build/client_cxx"
# The uninstall script removes every file the install put there.
cmake -DMANIFEST="$scratch/prefix.manifest" -P "$client_dir/../../cmake/uninstall.cmake" >/dev/null
left=$(find "$scratch/prefix" ! -type d)
[ -z "$left" ] || fail "uninstall left: $left"
echo "install: C and C++ clients ran through plain pkg-config (also after a move) and find_package;" \
    "the examples ran; uninstall removed every file"

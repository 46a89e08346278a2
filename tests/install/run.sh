#!/bin/sh
# Installs the build into a scratch prefix, then builds and runs a C99
# client against it twice: through pkg-config and through find_package.
set -eu
build_dir=$1
client_dir=$2
cc=${3:-cc}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
libdir=$(find "$scratch/prefix" -name 'libshred.so' -printf '%h\n' | head -n 1)
[ -n "$libdir" ] || { echo "install: libshred.so not installed" >&2; exit 1; }
[ -f "$scratch/prefix/include/shred.h" ] || { echo "install: shred.h not installed" >&2; exit 1; }

# pkg-config: the .pc file names the prefix it was configured with, so point
# it at the scratch prefix.
PKG_CONFIG_PATH="$libdir/pkgconfig" 
export PKG_CONFIG_PATH
flags=$(pkg-config --define-variable=prefix="$scratch/prefix" --cflags --libs shred)
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -o "$scratch/client_pc" "$client_dir/main.c" $flags
LD_LIBRARY_PATH="$libdir" "$scratch/client_pc"

# find_package(shred) giving shred::shred.
cmake -S "$client_dir" -B "$scratch/client_build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
    -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$scratch/client_build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$scratch/client_build/client"
echo "install: pkg-config and find_package clients ran"

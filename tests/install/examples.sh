#!/bin/sh
# SPDX-License-Identifier: MIT
# The examples in EXAMPLES-DIR are the C examples of DOC (doc/api.md), word
# for word (after their licence line), and each builds as C99 and as C++ against the
# installed tree whose shred.pc lies in PC-DIR, with the library found at
# run time through the RPATH that pkg-config's libdir gives, and does its
# job on a scratch file or tree; without an operand each prints its usage
# line to standard error and exits 2.
# Usage: examples.sh PC-DIR EXAMPLES-DIR DOC C-COMPILER C++-COMPILER
set -eu
pc_dir=$1
examples=$2
doc=$3
cc=$4
cxx=$5
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "examples: $*" >&2; exit 1; }

# DOC's ```c blocks, one file each.
mkdir "$scratch/doc"
awk -v dir="$scratch/doc" '
    /^```c$/ { n++; inside = 1; next }
    /^```$/ { inside = 0 }
    inside { print > (dir "/" n ".c") }' "$doc"
blocks=$(find "$scratch/doc" -name '*.c' | wc -l)
count=0
for example in "$examples"/*.c; do
    count=$((count + 1))
    tail -n +2 "$example" >"$scratch/body.c"
    found=""
    for block in "$scratch/doc"/*.c; do
        cmp -s "$scratch/body.c" "$block" && found=$block
    done
    [ -n "$found" ] || fail "${example##*/} is not one of ${doc##*/}'s C examples as it stands"
done
[ "$count" -eq "$blocks" ] ||
    fail "${doc##*/} has $blocks C examples, $examples holds $count: each belongs in both"

PKG_CONFIG_PATH=$pc_dir
export PKG_CONFIG_PATH
cflags=$(pkg-config --cflags shred)
libs="$(pkg-config --libs shred) -Wl,-rpath,$(pkg-config --variable=libdir shred)"
unset PKG_CONFIG_PATH
for example in "$examples"/*.c; do
    name=$(basename "$example" .c)
    # shellcheck disable=SC2086
    "$cc" -std=c99 -Wall -Wextra -Werror -pedantic $cflags -o "$scratch/$name" "$example" $libs
    # shellcheck disable=SC2086
    "$cxx" -x c++ -std=c++17 -Wall -Wextra -Werror -pedantic $cflags -o "$scratch/$name-cxx" \
        "$example" -x none $libs
done

# Each build on a file or tree of its own, which must be gone after.
for build in "" -cxx; do
    for example in "$examples"/*.c; do
        name=$(basename "$example" .c)
        status=0
        "$scratch/$name$build" >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
        [ "$status" -eq 2 ] || fail "$name$build without an operand exited with $status, not 2"
        grep -q "^usage: $name " "$scratch/stderr" ||
            fail "$name$build without an operand printed no usage line to standard error"
        [ ! -s "$scratch/stdout" ] || fail "$name$build without an operand wrote to standard output"
    done
    printf 'secret' >"$scratch/file"
    "$scratch/shred_file$build" "$scratch/file" | grep -q '"files_shredded":1,.*"passes_completed":3,' ||
        fail "shred_file$build printed no statistics"
    [ ! -e "$scratch/file" ] || fail "shred_file$build left its file"
    if "$scratch/shred_file$build" "$scratch/file" 2>"$scratch/stderr"; then
        fail "shred_file$build succeeded on a missing file"
    fi
    grep -q "^shred: .*$scratch/file" "$scratch/stderr" || fail "shred_file$build named no cause"

    printf 'secret' >"$scratch/file"
    "$scratch/background_job$build" "$scratch/file" | grep -q "100% shredded" ||
        fail "background_job$build did not report the job done"
    [ ! -e "$scratch/file" ] || fail "background_job$build left its file"

    mkdir -p "$scratch/tree/sub"
    printf 'a' >"$scratch/tree/a"
    printf 'b' >"$scratch/tree/sub/b"
    ln -s a "$scratch/tree/link"
    "$scratch/shred_tree$build" "$scratch/tree" >"$scratch/stdout" ||
        fail "shred_tree$build failed: $(cat "$scratch/stdout")"
    grep -q "^2 files, 0 directories kept$" "$scratch/stdout" ||
        fail "shred_tree$build printed: $(cat "$scratch/stdout")"
    [ ! -e "$scratch/tree" ] || fail "shred_tree$build left its tree"
done
echo "examples: $count examples of ${doc##*/} built as C99 and C++ and ran"

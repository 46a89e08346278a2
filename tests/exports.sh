#!/bin/sh
# SPDX-License-Identifier: MIT
# The library exports exactly the functions that the public header declares,
# all named shred_*, and nothing else: the thirty of the first two tiers
# under LIBSHRED_1.0, the extended interface under LIBSHRED_1.1.
set -eu
library=$1
header=$2
expected=$(mktemp)
actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT

sed -n 's/^SHRED_API[^(]*[ *]\(shred_[a-z_]*\)(.*/\1/p' "$header" | sort -u >"$expected"
nm -D --defined-only "$library" | awk '$2 ~ /^[A-Za-z]$/ && $2 != "A" { print $3 }' |
    sed 's/@.*//' | sort -u >"$actual"

if ! diff -u "$expected" "$actual"; then
    echo "exports: the library's exports differ from the header's functions" >&2
    exit 1
fi
count=$(wc -l <"$expected")
base=$(nm -D --defined-only "$library" | grep -c '@@LIBSHRED_1\.0$' || true)
if [ "$base" -ne 30 ]; then
    echo "exports: expected 30 functions under LIBSHRED_1.0, found $base" >&2
    exit 1
fi
unversioned=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TW]$/ && $3 !~ /@/' | wc -l)
if [ "$unversioned" -ne 0 ]; then
    echo "exports: $unversioned functions carry no symbol version" >&2
    exit 1
fi
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
case "$soname" in
    libshred.so.*) ;;
    *) echo "exports: unexpected soname '$soname'" >&2; exit 1 ;;
esac
echo "exports: $count functions ($base under LIBSHRED_1.0), soname $soname"

#!/bin/sh
# The library exports exactly the functions that the public header declares,
# all named shred_*, and nothing else.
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
if [ "$count" -ne 30 ]; then
    echo "exports: expected 30 functions, the header declares $count" >&2
    exit 1
fi
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
case "$soname" in
    libshred.so.*) ;;
    *) echo "exports: unexpected soname '$soname'" >&2; exit 1 ;;
esac
echo "exports: $count functions, soname $soname"

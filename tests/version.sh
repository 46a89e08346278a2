#!/bin/sh
# SPDX-License-Identifier: MIT
# The project's version is written once, in CMakeLists.txt's project(); every
# other place that states it must say the same: the header's macros, the
# Python package, the top entry of debian/changelog and the configured
# manual pages (whose sources carry @PROJECT_VERSION@, never a number).
# Usage: version.sh VERSION SOURCE-DIR BINARY-DIR
set -eu
version=$1
source_dir=$2
binary_dir=$3
failures=0

# check WHAT FOUND: FOUND must be the project's version.
check() {
    [ "$2" = "$version" ] && return 0
    echo "version: $1 says '$2', CMakeLists.txt's project() says $version" >&2
    failures=$((failures + 1))
}

header=$source_dir/include/shred.h
macro() { sed -n "s/^#define SHRED_VERSION_$1 \([0-9]*\)$/\1/p" "$header"; }
check "include/shred.h (SHRED_VERSION_*)" "$(macro MAJOR).$(macro MINOR).$(macro PATCH)"
# The Python package writes no version of its own: it reads project()'s.
python_reads_it() {
    grep -q "$2" "$source_dir/$1" && return 0
    echo "version: $1 does not take its version from CMakeLists.txt" >&2
    failures=$((failures + 1))
}
python_reads_it python/pyproject.toml '^dynamic = \["version"\]'
python_reads_it python/src/libshred/__init__.py '^__version__ = package_version()$'
python_reads_it python/setup.py 'cmake_version'
# ... and finds it there.
check "python/src/libshred/_version.py" "$(python3 -c 'import importlib.util, pathlib, sys
found = importlib.util.spec_from_file_location("version_of_package", sys.argv[1])
module = importlib.util.module_from_spec(found)
found.loader.exec_module(module)
print(module.cmake_version(pathlib.Path(sys.argv[2])))' \
    "$source_dir/python/src/libshred/_version.py" "$source_dir/CMakeLists.txt")"
check "debian/changelog" \
    "$(sed -n '1s/^libshred (\([^)-]*\)[^)]*).*/\1/p' "$source_dir/debian/changelog")"
for page in "$source_dir"/doc/*.[13]; do
    name=${page##*/}
    # A page that only sources another has no heading of its own.
    grep -q '^\.so ' "$page" && continue
    if ! grep -q '^\.TH .*"libshred @PROJECT_VERSION@"' "$page"; then
        echo "version: doc/$name does not take its version from @PROJECT_VERSION@" >&2
        failures=$((failures + 1))
    fi
    # shredder(1) is made with its options by the tool's own generator.
    made=$binary_dir/doc/$name
    [ "$name" = shredder.1 ] && made=$binary_dir/tools/$name
    check "the configured $name" \
        "$(sed -n 's/^\.TH .*"libshred \([^"]*\)".*/\1/p' "$made")"
done

[ "$failures" -eq 0 ] || exit 1
echo "version: $version everywhere it is written"

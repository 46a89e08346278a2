#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages the project needs are named once, in scripts/deps.sh;
# every other place that names them must say the same:
#   - README's "Dependencies" section lists each of its lists, package for
#     package;
#   - debian/control's Build-Depends are the build list (less what
#     build-essential brings) with the test packages under <!nocheck>;
#   - libshred-dev depends on the -dev package of each library that
#     shred.pc's Libs.private names, and on no other;
#   - libshred1 and shredder take their run-time Depends from the linkage
#     (${shlibs:Depends}), and the run-time list is exactly the packages of
#     the libraries that the built library and tool load, where dpkg knows
#     them.
# Usage: dependencies.sh SOURCE-DIR LIBRARY [TOOL]
set -eu
source_dir=$1
library=$2
tool=${3:-}
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

complain() {
    echo "dependencies: $*" >&2
    failures=$((failures + 1))
}
# same WHAT EXPECTED-FILE FOUND-FILE: the two sorted lists are equal.
same() {
    sort -u "$2" >"$scratch/expected"
    sort -u "$3" >"$scratch/found"
    cmp -s "$scratch/expected" "$scratch/found" && return 0
    complain "$1 differs from scripts/deps.sh (- deps.sh, + there):" \
        "$(diff "$scratch/expected" "$scratch/found" | sed -n 's/^\([<>]\) /\1/p' |
            tr '<>' '-+' | tr '\n' ' ')"
}
deps() { "$source_dir/scripts/deps.sh" "$@"; }

# README: each list is one line of the section, its packages in backquotes
# (a path in backquotes, a script's name, is no package).
readme_list() {  # LABEL
    sed -n '/^## Dependencies$/,/^## /p' "$source_dir/README.md" | grep "^- \*\*$1\*\*" |
        grep -o "\`[^\`]*\`" | tr -d "\`" | grep -v /
}
for list in "build Build" "runtime Run time" "test Tests" "desktop Desktop front end" \
    "python Python package" \
    "package Debian packages"; do
    name=${list%% *}
    label=${list#* }
    deps "$name" >"$scratch/deps-$name"
    readme_list "$label" >"$scratch/readme-$name"
    [ -s "$scratch/readme-$name" ] || complain "README's Dependencies has no line '- **$label**'"
    same "README's $label line" "$scratch/deps-$name" "$scratch/readme-$name"
done

# debian/control: one field, folded over several lines.
control_field() {  # PACKAGE-OR-SOURCE FIELD
    awk -v stanza="$1" -v field="$2" '
        /^(Source|Package): / { inside = ($2 == stanza) }
        inside && $0 ~ "^" field ":" { taking = 1; sub("^" field ":", ""); print; next }
        taking && /^[ \t]/ { print; next }
        { taking = 0 }' "$source_dir/debian/control" | tr ',' '\n' |
        sed 's/^[[:space:]]*//; s/[[:space:]]*$//' | grep -v '^$' || true
}
names() { sed 's/[[:space:]].*//'; }
control_field libshred Build-Depends >"$scratch/build-depends"
grep -v '<!nocheck>' "$scratch/build-depends" | names | grep -v '^debhelper-compat$' \
    >"$scratch/control-build"
# build-essential brings the compiler and make; debhelper-compat comes with
# debhelper, which the packaging list names.
deps build desktop | grep -v -e '^g++$' -e '^make$' >"$scratch/deps-build-control"
same "debian/control's Build-Depends" "$scratch/deps-build-control" "$scratch/control-build"
grep -q '^debhelper$' "$scratch/deps-package" ||
    complain "debian/control's Build-Depends need debhelper, which the packaging list lacks"
grep '<!nocheck>' "$scratch/build-depends" | names >"$scratch/control-test"
while read -r package; do
    grep -qx "$package" "$scratch/deps-test" ||
        complain "debian/control's Build-Depends has $package <!nocheck>, the test list not"
done <"$scratch/control-test"

# libshred-dev: what shred.pc's Libs.private and the header need.
pc_in=$source_dir/cmake/shred.pc.in
sed -n 's/^Libs\.private://p' "$pc_in" | tr ' ' '\n' | sed -n 's/^-l//p' |
    while read -r library_name; do
        case "$library_name" in
            pthread | m | dl | rt) echo libc6-dev ;;
            blkid) echo libblkid-dev ;;
            crypto) echo libssl-dev ;;
            uring) echo liburing-dev ;;
            *) echo "unknown-package-of-lib$library_name" ;;
        esac
    done >"$scratch/pc-dev"
control_field libshred-dev Depends | names | grep -e '-dev$' >"$scratch/dev-depends" || true
sort -u "$scratch/pc-dev" -o "$scratch/pc-dev"
sort -u "$scratch/dev-depends" -o "$scratch/dev-depends"
cmp -s "$scratch/pc-dev" "$scratch/dev-depends" ||
    complain "libshred-dev depends on -dev packages '$(tr '\n' ' ' <"$scratch/dev-depends")'," \
        "shred.pc's Libs.private needs '$(tr '\n' ' ' <"$scratch/pc-dev")'"
grep -q '^Requires' "$pc_in" && complain "shred.pc.in has a Requires line the test does not check"
# The header includes only the C compiler's own headers.
included=$(sed -n 's/^#include <\([^>]*\)>.*/\1/p' "$source_dir/include/shred.h" |
    grep -v -x -e stddef.h -e stdint.h -e stdbool.h || true)
[ -z "$included" ] || complain "include/shred.h includes $included: libshred-dev must depend on it"

for package in libshred1 shredder; do
    control_field "$package" Depends >"$scratch/depends-$package"
    # shellcheck disable=SC2016
    grep -qx '${shlibs:Depends}' "$scratch/depends-$package" ||
        complain "$package does not take its Depends from \${shlibs:Depends}"
    names <"$scratch/depends-$package" | grep -x -F -f "$scratch/deps-runtime" \
        >"$scratch/by-hand-$package" || true
    [ ! -s "$scratch/by-hand-$package" ] ||
        complain "$package names $(tr '\n' ' ' <"$scratch/by-hand-$package")by hand," \
            "which \${shlibs:Depends} gives"
done

# The run-time list against the linkage: the packages holding the libraries
# that the library and the tool name (NEEDED), as the loader finds them.
package_of() {  # PATH
    for candidate in "$1" "$(readlink -f "$1")"; do
        for path in "$candidate" "/usr$candidate" "${candidate#/usr}"; do
            found=$(dpkg-query -S "$path" 2>/dev/null | head -n 1 | sed 's/[:,].*//') || true
            [ -n "$found" ] && { echo "$found"; return 0; }
        done
    done
    echo "no-package-holds-$1"
}
if command -v dpkg-query >/dev/null && command -v readelf >/dev/null; then
    : >"$scratch/linked"
    for binary in "$library" $tool; do
        ldd "$binary" >"$scratch/ldd"
        readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | while read -r needed; do
            # A sanitizer's runtime belongs to that build, not to a package.
            case "$needed" in libshred.so.* | lib[atul]san.so.* | libubsan.so.*) continue ;; esac
            path=$(awk -v name="$needed" '
                $1 == name && $2 == "=>" { print $3; exit }
                $1 ~ "/" name "$" { print $1; exit }' "$scratch/ldd")
            [ -n "$path" ] || { echo "not-found-$needed"; continue; }
            package_of "$path"
        done >>"$scratch/linked"
    done
    same "the packages the built library and tool load" "$scratch/deps-runtime" "$scratch/linked"
else
    echo "dependencies: no dpkg-query or readelf here; the linkage is not compared"
fi

[ "$failures" -eq 0 ] || exit 1
echo "dependencies: scripts/deps.sh, README, debian/control and the linkage agree"

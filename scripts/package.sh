#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages libshred1, libshred-dev and shredder from this
# tree with dpkg-buildpackage -us -uc -b, in build/package/ (a copy of the
# tree goes there, since dpkg-buildpackage writes next to the source), with
# the whole test suite run inside the build (dh_auto_test): the package is
# built with the distribution's hardening flags (_FORTIFY_SOURCE among
# them), which no other configuration here uses. Then checks them:
#   - lintian: no errors and no warnings (debian/*.lintian-overrides give
#     the reason for each tag they accept);
#   - dpkg -c: each package holds exactly the files it should;
#   - the Depends dpkg-shlibdeps gave libshred1 and shredder name exactly
#     scripts/deps.sh's run-time packages;
#   - the unpacked packages serve a C client through plain pkg-config and
#     through find_package, and the unpacked tool runs.
# Installs what it needs (debhelper, dpkg-dev, fakeroot, lintian...) when run
# as root on Debian, otherwise prints the install line.
# Usage: scripts/package.sh
# Environment: SHRED_PACKAGE_JOBS, build parallelism (default 4);
#   SHRED_PACKAGE_TESTS=0 builds without the tests (DEB_BUILD_OPTIONS and
#   DEB_BUILD_PROFILES nocheck).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

. scripts/deps.sh
# shellcheck disable=SC2086
ensure_packages $deps_build $deps_desktop $deps_package
if [ "${SHRED_PACKAGE_TESTS:-1}" != 0 ]; then
    # shellcheck disable=SC2086
    ensure_packages $deps_test
fi

out=$root/build/package
rm -rf "$out"
mkdir -p "$out"
say() { echo "package: $*"; }
fail() {
    echo "package: FAILED: $*" >&2
    exit 1
}
# run LOG COMMAND...: runs COMMAND with its output in LOG, printed whole if
# the command fails.
run() {
    log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$* (log: $log)"
    fi
}

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
project_version=$(sed -n 's/^project(shred VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "${version%%-*}" = "$project_version" ] ||
    fail "debian/changelog is at $version, CMakeLists.txt at $project_version:" \
        "add a changelog entry (dch -v $project_version)"

# The tree as it is now, committed or not, without build output.
source_dir=$out/libshred-$version
mkdir "$source_dir"
tar -C "$root" --exclude=./build --exclude='./build-*' --exclude=./.git --exclude=./.cache \
    -cf - . | tar -C "$source_dir" -xf -

build_options="parallel=${SHRED_PACKAGE_JOBS:-4}"
profiles=""
if [ "${SHRED_PACKAGE_TESTS:-1}" = 0 ]; then
    build_options="$build_options nocheck"
    profiles=nocheck
fi
started=$(date +%s)
run "$out/build.log" env -C "$source_dir" DEB_BUILD_OPTIONS="$build_options" \
    DEB_BUILD_PROFILES="$profiles" dpkg-buildpackage -us -uc -b
say "built $(cd "$out" && echo *.deb) in $(($(date +%s) - started)) s" \
    "(DEB_BUILD_OPTIONS=$build_options)"

if [ "${SHRED_PACKAGE_TESTS:-1}" != 0 ]; then
    summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out/build.log" |
        tail -n 1)
    [ -n "$summary" ] || fail "the package build ran no tests (log: $out/build.log)"
    say "tests in the package build: $summary"
fi

changes=$out/libshred_${version}_${arch}.changes
[ -f "$changes" ] || fail "no $changes"

# lintian: fail on any error or warning; list the overridden tags too.
run "$out/lintian.log" lintian --fail-on error,warning --show-overrides "$changes"
if grep -q '^[EW]:' "$out/lintian.log"; then
    cat "$out/lintian.log" >&2
    fail "lintian reported errors or warnings"
fi
overridden=$(grep -c '^O:' "$out/lintian.log" || true)
case "$overridden" in
    0) say "lintian: no errors, no warnings, no overrides" ;;
    *) say "lintian: no errors, no warnings; $overridden tags overridden, each with its reason:"
       sed -n 's/^O: /package:   /p' "$out/lintian.log" ;;
esac

# Contents: the files and links of each package, directories aside.
contents() {  # DEB
    dpkg -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort
}
expect_contents() {  # PACKAGE PATH...
    package=$1
    shift
    deb=$out/${package}_${version}_${arch}.deb
    [ -f "$deb" ] || fail "no $deb"
    printf '%s\n' "$@" "/usr/share/doc/$package/changelog.gz" \
        "/usr/share/doc/$package/copyright" | sort >"$out/$package.expected"
    contents "$deb" >"$out/$package.contents"
    if ! diff -u "$out/$package.expected" "$out/$package.contents" >"$out/$package.diff"; then
        cat "$out/$package.diff" >&2
        fail "$package holds other files than expected (- expected, + found)"
    fi
}
lib=/usr/lib/$multiarch
expect_contents libshred1 "$lib/libshred.so.1" "$lib/libshred.so.$version"

expect_contents libshred-dev /usr/include/shred.h "$lib/libshred.so" \
    "$lib/pkgconfig/shred.pc" "$lib/cmake/shred/shredConfig.cmake" \
    "$lib/cmake/shred/shredConfigVersion.cmake" "$lib/cmake/shred/shredTargets.cmake" \
    "$lib/cmake/shred/shredTargets-none.cmake" /usr/share/man/man3/libshred.3.gz \
    /usr/share/man/man3/shred_path.3.gz /usr/share/man/man3/shred_path_at.3.gz \
    /usr/share/man/man3/shred_paths.3.gz /usr/share/man/man3/shred_storage_info.3.gz \
    /usr/share/man/man3/shred_job_start.3.gz /usr/share/man/man3/shred_job_outcome.3.gz
expect_contents shredder /usr/bin/shredder /usr/share/man/man1/shredder.1.gz \
    /usr/share/bash-completion/completions/shredder /usr/share/zsh/vendor-completions/_shredder
say "dpkg -c: libshred1, libshred-dev and shredder hold exactly their files"

# What dpkg-shlibdeps found the packages to load is scripts/deps.sh's
# run-time list, which README names.
for package in libshred1 shredder; do
    dpkg-deb -f "$out/${package}_${version}_${arch}.deb" Depends
done | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -v -x -e libshred1 -e '' | sort -u \
    >"$out/runtime.found"
deps_print runtime | sort -u >"$out/runtime.expected"
if ! diff -u "$out/runtime.expected" "$out/runtime.found" >"$out/runtime.diff"; then
    cat "$out/runtime.diff" >&2
    fail "libshred1 and shredder depend on other packages than scripts/deps.sh's run-time list" \
        "(- the list, + the packages)"
fi
say "Depends of libshred1 and shredder: $(tr '\n' ' ' <"$out/runtime.found")(scripts/deps.sh's list)"

# shred.pc says prefix=/usr, as the system's other .pc files do, so that
# pkg-config leaves the system directories out: -lshred and nothing else.
unpacked=$out/unpacked
for package in libshred1 libshred-dev shredder; do
    dpkg-deb -x "$out/${package}_${version}_${arch}.deb" "$unpacked"
done
PKG_CONFIG_PATH=$unpacked$lib/pkgconfig
export PKG_CONFIG_PATH
pc_prefix=$(pkg-config --variable=prefix shred)
[ "$pc_prefix" = /usr ] || fail "shred.pc has prefix=$pc_prefix, not /usr"
# Split and rejoined, so that trailing blanks do not count.
# shellcheck disable=SC2005,SC2046
pc_flags=$(echo $(pkg-config --cflags --libs shred))
[ "$pc_flags" = -lshred ] || fail "pkg-config --cflags --libs shred gives '$pc_flags', not -lshred"
# A C client of the unpacked packages, through pkg-config with the prefix
# moved into the unpacked tree, and through find_package.
# shellcheck disable=SC2046
run "$out/client.log" cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$out/client" \
    $(pkg-config --define-variable=prefix="$unpacked/usr" --cflags shred) tests/install/main.c \
    $(pkg-config --define-variable=prefix="$unpacked/usr" --libs shred)
unset PKG_CONFIG_PATH
run "$out/client-run.log" env LD_LIBRARY_PATH="$unpacked$lib" "$out/client"
run "$out/client-cmake.log" sh -c "cmake -S tests/install -B '$out/client-cmake' \
    -DCMAKE_PREFIX_PATH='$unpacked/usr' && cmake --build '$out/client-cmake' &&
    LD_LIBRARY_PATH='$unpacked$lib' '$out/client-cmake/client'"
run "$out/tool.log" env LD_LIBRARY_PATH="$unpacked$lib" "$unpacked/usr/bin/shredder" --version
# man finds each page of libshred-dev by its function's name, the link too.
for page in shred_path shred_path_at shred_paths shred_storage_info shred_job_start \
    shred_job_outcome; do
    run "$out/man-$page.log" env MANPATH="$unpacked/usr/share/man" MANWIDTH=80 man -P cat 3 "$page"
    grep -q "^NAME" "$out/man-$page.log" || fail "man 3 $page shows no page"
done
say "man shows shred_path(3) (and its links), shred_storage_info(3), shred_job_start(3)"
say "shred.pc: prefix=/usr, pkg-config --cflags --libs gives $pc_flags"
say "a C client built against the unpacked libshred-dev ran (pkg-config and find_package);" \
    "$(cat "$out/tool.log")"

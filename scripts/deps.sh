#!/bin/sh
# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The Debian packages this project needs, each named once here; the scripts
# beside this one source it and take their packages from these lists.
# README's dependency section and debian/control name the same packages,
# which tests/dependencies.sh checks.
#
#   deps_build    builds the library and the tool (scripts/demo.sh; with
#                 build-essential, debian/control's Build-Depends)
#   deps_runtime  what the built library and tool load (libshred1's and
#                 shredder's Depends, as dpkg-shlibdeps finds them)
#   deps_test     builds and runs the tests and the benchmarks
#                 (scripts/check.sh)
#   deps_desktop  builds shredder-gtk, the desktop front end (with the build
#                 list; its window test takes Xvfb and xdotool from the test list)
#   deps_python   the Python package's tests, sdist and wheel
#   deps_package  builds and checks the Debian packages (scripts/package.sh)
#
# ensure_packages PACKAGE... installs the packages that are missing (with
# apt-get when run as root), or prints the exact install line and exits
# when it cannot. Run directly, scripts/deps.sh LIST... prints those lists'
# packages, one per line.
# shellcheck disable=SC2034
deps_build="cmake g++ make pkgconf libblkid-dev libssl-dev liburing-dev"
deps_runtime="libblkid1 libc6 libgcc-s1 libssl3 libstdc++6 liburing2"
deps_test="libgtest-dev libgmock-dev libbenchmark-dev binutils util-linux mount bsdutils \
e2fsprogs btrfs-progs xfsprogs squashfs-tools python3 python3-pytest xvfb xauth xdotool \
imagemagick"
deps_desktop="libgtkmm-4.0-dev"
deps_python="python3-setuptools python3-wheel mypy"
deps_package="build-essential debhelper dpkg-dev fakeroot lintian man-db"

ensure_packages() {
    missing=""
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $package"
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing:$missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q
        # shellcheck disable=SC2086
        apt-get install -y -q --no-install-recommends $missing
    else
        echo "missing packages; install them with:" >&2
        echo "  sudo apt-get install -y$missing" >&2
        exit 1
    fi
}

# deps_print LIST...: the packages of each list named, one per line.
deps_print() {
    for list in "$@"; do
        case "$list" in
            build) packages=$deps_build ;;
            runtime) packages=$deps_runtime ;;
            test) packages=$deps_test ;;
            desktop) packages=$deps_desktop ;;
            python) packages=$deps_python ;;
            package) packages=$deps_package ;;
            *)
                echo "deps.sh: no list '$list' (build, runtime, test, desktop, python, package)" >&2
                return 2
                ;;
        esac
        # shellcheck disable=SC2086
        printf '%s\n' $packages
    done
}

case "${0##*/}" in
    deps.sh) deps_print "$@" ;;
esac

#!/bin/sh
# SPDX-License-Identifier: MIT
# The fresh-machine check: README's two commands, scripts/demo.sh and
# scripts/check.sh, run green on a Debian 12 that has nothing but its
# minimal base (debootstrap --variant=minbase), from a clean clone of this
# repository's HEAD (commit first: what is not committed is not checked).
# Each order gets a root of its own, unpacked from one cached base, so the
# first command never installs what the second one needs.
#
# Usage: scripts/fresh.sh [ORDER...]
#   ORDER is demo-check (scripts/demo.sh, then scripts/check.sh) or
#   check-demo; with none, both run, one after the other.
# Needs root (debootstrap, chroot and the mounts of /proc, /sys and /dev
# that the tests' loop devices need) and Debian's package archive. The root
# is bind-mounted onto itself, so that the mount table inside names its file
# system, as on a machine of its own.
# Prints one line per order and command with its time; each command's whole
# output goes to build/fresh/ORDER-COMMAND.log, printed whole on failure.
# Environment: SHRED_FRESH_MIRROR, the Debian archive to bootstrap from
#   (default: the first one this machine's apt sources name);
#   SHRED_FRESH_STEPS, the steps given to scripts/check.sh (default: all).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
orders=${*:-demo-check check-demo}
out=$root/build/fresh
mkdir -p "$out"

say() { echo "fresh: $*"; }
fail() {
    echo "fresh: FAILED: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mounts)"
. scripts/deps.sh
ensure_packages debootstrap git

# The archive this machine installs from, unless one is named.
host_mirror() {
    for sources in /etc/apt/sources.list.d/*.sources; do
        [ -f "$sources" ] || continue
        sed -n 's/^URIs: *\([^ ]*\).*/\1/p' "$sources" | grep -v -- -security | head -n 1
    done
    [ -f /etc/apt/sources.list ] &&
        sed -n 's/^deb  *\(\[[^]]*\] *\)\{0,1\}\([^ ]*\) .*/\2/p' /etc/apt/sources.list
}
mirror=${SHRED_FRESH_MIRROR:-$(host_mirror | head -n 1)}
[ -n "$mirror" ] || fail "no Debian archive in /etc/apt; name one in SHRED_FRESH_MIRROR"

base=$out/base.tar
if [ ! -f "$base" ]; then
    rm -rf "$out/base"
    started=$(date +%s)
    debootstrap --variant=minbase bookworm "$out/base" "$mirror" >"$out/debootstrap.log" 2>&1 ||
        { cat "$out/debootstrap.log" >&2; fail "debootstrap (log: $out/debootstrap.log)"; }
    tar -C "$out/base" -cf "$base" .
    rm -rf "$out/base"
    say "bootstrapped a minimal Debian 12 from $mirror in $(($(date +%s) - started)) s"
fi

# The clean clone every order starts from.
rm -rf "$out/clone"
git clone -q --no-hardlinks "$root" "$out/clone"
say "cloned $(git -C "$out/clone" rev-parse --short HEAD)"

chroot_dir=""
unmount_all() {
    [ -n "$chroot_dir" ] || return 0
    for mounted in dev sys proc; do
        umount -l "$chroot_dir/$mounted" 2>/dev/null || true
    done
    umount -l "$chroot_dir" 2>/dev/null || true
}
trap unmount_all EXIT

# in_root ORDER COMMAND: runs scripts/COMMAND.sh as root inside the chroot,
# with a clean environment, its output in $out/ORDER-COMMAND.log.
in_root() {
    log=$out/$1-$2.log
    arguments=""
    [ "$2" = check ] && arguments=${SHRED_FRESH_STEPS:-}
    started=$(date +%s)
    status=0
    chroot "$chroot_dir" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        sh -c "cd /src/libshred && scripts/$2.sh $arguments" >"$log" 2>&1 </dev/null || status=$?
    took=$(($(date +%s) - started))
    if [ "$status" -ne 0 ]; then
        cat "$log"
        fail "$1: scripts/$2.sh exited with $status after $took s (log: $log)"
    fi
    say "$1: scripts/$2.sh passed in $took s; $(grep -E '^(check: [0-9]+ passed|installing:)' "$log" |
        tr '\n' ' ')"
}

for order in $orders; do
    case "$order" in
        demo-check) commands="demo check" ;;
        check-demo) commands="check demo" ;;
        *) fail "unknown order '$order' (demo-check or check-demo)" ;;
    esac
    unmount_all
    chroot_dir=$out/$order
    # A root that an interrupted run left with /dev or /sys mounted in it is
    # never removed: rm would reach the machine's own.
    if grep -q -e " $chroot_dir/" -e " $chroot_dir " /proc/mounts; then
        chroot_dir=""
        fail "$out/$order still has mounts in it; unmount them first"
    fi
    rm -rf "$chroot_dir"
    mkdir -p "$chroot_dir"
    tar -C "$chroot_dir" -xf "$base"
    mkdir -p "$chroot_dir/src"
    cp -a "$out/clone" "$chroot_dir/src/libshred"
    cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf" 2>/dev/null || true
    # The root is a mount of its own, so that the mount table seen inside
    # lists the file system under it, as a machine's own root is listed.
    mount --bind "$chroot_dir" "$chroot_dir"
    mount -t proc proc "$chroot_dir/proc"
    mount --rbind /sys "$chroot_dir/sys"
    mount --rbind /dev "$chroot_dir/dev"
    for command in $commands; do
        in_root "$order" "$command"
    done
    unmount_all
    chroot_dir=""
    say "$order: both commands passed on a fresh root"
done

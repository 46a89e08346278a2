#!/bin/sh
# SPDX-License-Identifier: MIT
# shredder-gtk in a real window: under Xvfb, driven by its keyboard
# mnemonics through xdotool, as a person would drive it. Judged by the end
# state (the tree gone, the canary beside it whole) and by the result the
# window shows, which it also prints. A second run stops midway and judges
# what stayed: every file either gone or whole, never half-written, and the
# canary whole. Screenshots of the confirmation, the progress and the
# result land in SCREENSHOT_DIR.
#
# Usage: window_test.sh SHREDDER_GTK SCREENSHOT_DIR
# Exits 77 (skipped), saying why, where Xvfb, xdotool or ImageMagick's
# import is missing.
set -u
app=$1
shots=$2
for tool in xvfb-run Xvfb xdotool import; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
# The test itself runs inside the virtual display.
if [ -z "${SHREDDER_GTK_IN_XVFB:-}" ]; then
    SHREDDER_GTK_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 800x600x24" "$0" "$@"
fi

mkdir -p "$shots"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# wait_for COMMAND...: until it succeeds, for at most 120 s (a bound for a
# window that is stuck, not a measure of anything).
wait_for() {
    tries=0
    while ! "$@"; do
        tries=$((tries + 1))
        [ "$tries" -ge 1200 ] && return 1
        sleep 0.1
    done
}
printed() { grep -q "$1" "$scratch/out.txt" 2>/dev/null; }
# The window's title names its page, as a person reads it in the title bar.
showing() { xdotool search --name "^Shred: $1\$" >/dev/null 2>&1; }
confirming() { showing confirm; }
ended() { ! kill -0 "$1" 2>/dev/null; }
fewer_than() { [ "$(ls "$1" 2>/dev/null | wc -l)" -lt "$2" ]; }


# close_window PID: Alt+L is the result's Close; the window must end.
close_window() {
    xdotool key --clearmodifiers alt+l
    wait_for ended "$1" || {
        fail "the window did not close"
        kill "$1"
    }
    wait "$1" 2>/dev/null
}

# ---- A small tree, shredded to the end ----------------------------------
mkdir -p "$scratch/tree/sub"
for n in 1 2 3 4 5; do head -c 70000 /dev/urandom >"$scratch/tree/f$n"; done
echo inner >"$scratch/tree/sub/inner"
echo CANARY >"$scratch/canary"
"$app" "$scratch/tree" >"$scratch/out.txt" 2>"$scratch/err.txt" &
pid=$!
# The count that fills the confirmation runs on its own thread first.
wait_for confirming || fail "no confirmation appeared"
import -window root "$shots/confirmation.png"
# Enter cancels (the destructive button is never the default), so first
# check that Enter keeps everything; a new window then confirms by Alt+S,
# the Shred button's mnemonic.
xdotool key Return
wait_for ended "$pid" || fail "Enter did not cancel the confirmation"
[ -f "$scratch/tree/f1" ] || fail "Enter on the confirmation destroyed something"
"$app" "$scratch/tree" >"$scratch/out.txt" 2>"$scratch/err.txt" &
pid=$!
wait_for confirming || fail "no confirmation appeared"
xdotool key --clearmodifiers alt+s
wait_for showing done || fail "no result shown"
wait_for printed "Shredding finished" || fail "no result shown"
import -window root "$shots/result.png"
close_window "$pid"
[ -e "$scratch/tree" ] && fail "the tree is still there"
[ "$(cat "$scratch/canary")" = CANARY ] || fail "the canary beside the tree changed"
printed "^6 files shredded" || fail "the result does not name 6 files: $(cat "$scratch/out.txt")"
printed "^2 folders removed" || fail "the result does not name 2 folders"

# ---- A large tree, stopped midway ---------------------------------------
mkdir -p "$scratch/big" "$scratch/whole"
files=200
n=0
while [ "$n" -lt "$files" ]; do
    head -c 4000000 /dev/urandom >"$scratch/big/f$n"
    cp "$scratch/big/f$n" "$scratch/whole/f$n"
    n=$((n + 1))
done
"$app" -- "$scratch/big" >"$scratch/out.txt" 2>"$scratch/err.txt" &
pid=$!
wait_for confirming || fail "no confirmation appeared"
# Gutmann's 35 passes, chosen by the keyboard: Alt+G is its mnemonic.
xdotool key --clearmodifiers alt+g
xdotool key --clearmodifiers alt+s
wait_for showing shredding || fail "shredding did not start"
wait_for fewer_than "$scratch/big" "$files" || fail "nothing was shredded"
import -window root "$shots/progress.png"
xdotool key --clearmodifiers alt+c
wait_for showing done || fail "no result shown after the stop"
wait_for printed "^Shredding" || fail "no result printed after the stop"
import -window root "$shots/stopped.png"
close_window "$pid"
[ "$(cat "$scratch/canary")" = CANARY ] || fail "the canary changed"
# What stayed is whole, or the result names it partly overwritten; what is
# gone is gone. A stop that came after the last file is a finished run, and
# that is what the result must then say.
for kept in "$scratch"/big/*; do
    [ -e "$kept" ] || continue
    name=$(basename "$kept")
    cmp -s "$kept" "$scratch/whole/$name" && continue
    grep -qxF "Partly overwritten: $kept" "$scratch/out.txt" ||
        fail "$name stayed, not whole, and the result does not say so"
done
if [ -e "$scratch/big" ]; then
    printed "^Shredding was stopped" || fail "files stayed, but the result does not say it stopped"
else
    printed "^Shredding finished" || fail "the tree is gone, but the result does not say so"
fi

if [ "$failures" -ne 0 ]; then
    echo "stderr of the last window:"
    cat "$scratch/err.txt"
    exit 1
fi
echo "shredder-gtk: both runs ended as they should; screenshots in $shots"

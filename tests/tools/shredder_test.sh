#!/bin/sh
# SPDX-License-Identifier: MIT
# End-to-end checks of the built shredder tool on temporary trees.
# Usage: shredder_test.sh PATH-TO-SHREDDER CASE
# The cases are listed at the bottom (and in tools/CMakeLists.txt).
# Exit 0 pass, 1 fail, 77 skipped.
set -u
bin=$1
case_name=$2
# Fixed wording and quoting: strerror in English, names escaped as in C.UTF-8.
LC_ALL=C.UTF-8
export LC_ALL
unset COLUMNS

work=$(mktemp -d "${TMPDIR:-/tmp}/shredder-test.XXXXXX") || exit 1
umount_later=""  # mounts of a case's own, newest first, taken down however the case ends
cleanup() {
    for m in $umount_later; do umount "$work/$m" 2>/dev/null; done
    chmod -R u+rwx "$work" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

fail() {
    echo "FAIL ($case_name): $*" >&2
    for log in out err; do
        [ -s "$log" ] && { echo "--- $log:" >&2; cat -v "$log" >&2; }
    done
    exit 1
}
skip() { echo "SKIP ($case_name): $*" >&2; exit 77; }

# run ARGS...: the tool with stdout in ./out and stderr in ./err (storage
# warnings dropped: they depend on the machine), sets rc.
run() {
    "$bin" "$@" >out 2>err.raw
    rc=$?
    grep -v '^shredder: warning: ' err.raw >err
}

expect_rc() { [ "$rc" -eq "$1" ] || fail "exit status $rc, expected $1 (${2:-})"; }
expect_line() { grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"; }
expect_text() { grep -qF -- "$2" "$1" || fail "$1 lacks: $2"; }
expect_no_text() { ! grep -qF -- "$2" "$1" || fail "$1 has: $2"; }
expect_empty() { [ ! -s "$1" ] || fail "$1 is not empty"; }
expect_lines() { [ "$(wc -l <"$1")" -eq "$2" ] || fail "$1 has not $2 lines"; }
expect_gone() { [ ! -e "$1" ] && [ ! -L "$1" ] || fail "$1 still exists"; }
expect_there() { [ -e "$1" ] || [ -L "$1" ] || fail "$1 is gone"; }

make_file() { yes 'plain text line' | head -c "$2" >"$1"; }
# A file of SIZE that takes a while to shred: its first 256 MiB are data
# (zeros, written), the rest a hole, which the engine does not write.
make_slow_file() {
    truncate -s "$2" "$1"
    dd if=/dev/zero of="$1" bs=1M count=256 conv=notrunc status=none
}

# Every line of FILE is one JSON object with a "record" field, read by a
# strict JSON Lines parser (UTF-8, no NaN or Infinity, no repeated key, a
# newline after every record); prints the records' kinds, one per line.
json_records() {
    python3 -c '
import json, sys
def no_constant(name):
    raise ValueError("not JSON: " + name)
def unique(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("a key repeated: %r" % keys)
    return dict(pairs)
data = open(sys.argv[1], "rb").read()
if data and not data.endswith(b"\n"):
    sys.exit("the last record has no newline")
for number, line in enumerate(data.split(b"\n")[:-1], 1):
    try:
        record = json.loads(line.decode("utf-8", "strict"), parse_constant=no_constant,
                            object_pairs_hook=unique)
    except Exception as error:
        sys.exit("line %d is not JSON: %s: %r" % (number, error, line))
    if not isinstance(record, dict) or not isinstance(record.get("record"), str):
        sys.exit("line %d has no record kind" % number)
    print(record["record"])' "$1" || fail "$1 is not JSON lines"
}

# json_field FILE KIND PATH FIELD: FIELD of the KIND record whose path is PATH.
json_field() {
    python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if r["record"] == sys.argv[2] and r.get("path") == sys.argv[3]:
        v = r.get(sys.argv[4])
        print(json.dumps(v) if not isinstance(v, str) else v)
        break' "$@"
}

have_tty() { script -qec true /dev/null >/dev/null 2>&1; }

# on_tty COLUMNS COMMAND: runs COMMAND on a pseudo-terminal of that width,
# its terminal output in ./tty.
on_tty() {
    script -qec "stty cols $1 rows 24; TERM=xterm; export TERM; $2" /dev/null >tty 2>&1
    rc=$?
}

# --- Cases -------------------------------------------------------------------

# The spellings of rm and shred: accepted where they mean what the tool
# does, a usage error saying why where they do not.
case_spellings() {
    for spelling in -u --remove --remove=wipesync --remove=wipe -x --exact --one-file-system \
        --preserve-root --interactive=never --interactive=no --interactive=none -uxv; do
        make_file f 5000
        run "$spelling" f
        expect_rc 0 "$spelling"
        expect_gone f
    done
    # never asks nothing, but a missing operand stays an error (not -f).
    run --interactive=never missing
    expect_rc 1 "--interactive=never missing"
    expect_line err "shredder: cannot shred 'missing': No such file or directory"
    # once and always ask as -I and -i do; an answer of no keeps the file.
    for spelling in --interactive --interactive=always --interactive=yes -fi; do
        make_file f 10
        echo n | "$bin" "$spelling" f >out 2>err
        rc=$?
        expect_rc 0 "$spelling answered no"
        expect_text err "shred regular file 'f'?"
        expect_there f
    done
    mkdir -p d
    make_file d/f 10
    echo n | "$bin" --interactive=once -r d >out 2>err
    rc=$?
    expect_text err "shred 1 argument recursively?"
    expect_there d/f
    # The last of -f and --interactive decides.
    echo n | "$bin" --interactive=always -f d/f >out 2>err
    rc=$?
    expect_rc 0 "--interactive then -f"
    expect_gone d/f
    make_file keep 10
    while read -r args message; do
        # shellcheck disable=SC2086
        run $args keep
        expect_rc 2 "$args"
        expect_line err "shredder: $message"
        expect_text err "Try 'shredder --help' for more information."
        expect_there keep
    done <<'REFUSED'
--no-preserve-root --no-preserve-root has no equivalent: the root directory is always refused
-d -d (--dir) has no equivalent: a directory is shredded only with -r, with everything in it
--dir -d (--dir) has no equivalent: a directory is shredded only with -r, with everything in it
-s -s (--size) has no equivalent: every byte of a file is overwritten, and then the file is removed
--size=10 -s (--size) has no equivalent: every byte of a file is overwritten, and then the file is removed
--remove=unlink --remove=unlink has no equivalent: a name is always wiped (renamed to a random name) and its removal synced, as wipesync does
--interactive=sometimes invalid argument 'sometimes' for '--interactive' (never, no, none, once, always or yes)
REFUSED
    # --list-methods: a line per method, or a record per method.
    run --list-methods
    expect_rc 0 --list-methods
    expect_lines out 5
    grep -qE '^dod3 +3  DOD 5220.22-M \(3-pass\)$' out || fail "the dod3 line"
    grep -qE '^gutmann +35  ' out || fail "the gutmann line"
    run --json --list-methods
    expect_rc 0 "--list-methods --json"
    [ "$(json_records out | sort -u)" = method ] || fail "not method records"
    python3 - out <<'PY' || fail "the method records"
import json, sys
records = {r["method"]: r for r in map(json.loads, open(sys.argv[1]))}
assert list(records) == ["quick", "dod3", "dod7", "gutmann", "custom"], list(records)
assert records["dod3"]["patterns"] == ["0x00", "0xFF", "random"], records["dod3"]
assert records["gutmann"]["passes"] == len(records["gutmann"]["patterns"]) == 35
assert records["custom"]["passes"] is None and records["custom"]["max_passes"] == 100
PY
    run --list-methods f
    expect_rc 2 "--list-methods with an operand"
}

# --files0-from: names ended by NUL, from a file or standard input, with
# any byte but NUL in them.
case_files0() {
    nl='new
line'
    bad=$(printf 'bad\377')
    make_file "$nl" 100
    make_file "$bad" 100
    make_file ./-dash 100
    make_file plain 100
    make_file keep 100
    printf '%s\0%s\0-dash\0plain' "$nl" "$bad" >list
    run -v --files0-from=list
    expect_rc 0 "--files0-from=list"
    for name in "$nl" "$bad" ./-dash plain; do expect_gone "$name"; done
    expect_line out "shredded 'new'\$'\\n''line'"
    expect_line out "shredded '-dash'"
    expect_there keep
    # From standard input; an empty name is an operand that does not exist.
    make_file a 100
    printf 'a\0\0' | "$bin" --files0-from=- >out 2>err
    rc=$?
    expect_rc 1 "--files0-from=- with an empty name"
    expect_gone a
    expect_line err "shredder: cannot shred '': No such file or directory"
    # An empty list is nothing to do.
    : >empty
    run --files0-from=empty
    expect_rc 0 "an empty list"
    run --files0-from=list keep
    expect_rc 2 "--files0-from with an operand"
    expect_line err "shredder: extra operand 'keep'"
    expect_text err "file operands cannot be combined with --files0-from"
    run --files0-from=absent
    expect_rc 1 "a list that does not exist"
    expect_line err "shredder: cannot open 'absent' for reading: No such file or directory"
    expect_there keep
}

# Every record the tool writes, and every field of it, is in shredder(1).
case_records() {
    dir=${SHREDDER_DOCS_DIR:-}
    [ -f "$dir/shredder.1" ] || skip "no generated manual"
    mkdir -p d/sub
    make_file d/f 3000
    make_file d/sub/g 3000
    make_file d/h 100
    ln d/h hard
    make_file "$(printf 'bad\377')" 100
    make_file one 100
    make_file v 100
    : >records
    "$bin" -v -r --json d missing "$(printf 'bad\377')" one ./one >>records 2>/dev/null
    mkdir -p e
    make_file e/f 100
    "$bin" --dry-run -r --json e >>records 2>/dev/null
    "$bin" --verify --json v missing >>records 2>/dev/null
    "$bin" --list-methods --json >>records
    TMPDIR=$work "$bin" --demo --json >>records 2>/dev/null
    if [ "$(id -u)" -eq 0 ] && mkdir t && mount -t tmpfs -o size=1m shredder-test t 2>/dev/null; then
        umount_later=t
        "$bin" --free-space t --json >>records 2>/dev/null
    fi
    json_records records >/dev/null
    sed -n '/^\.SH JSON RECORDS/,/^\.SH SIGNALS/p' "$dir/shredder.1" >section
    python3 - records section <<'PY' || fail "records or fields missing from shredder(1)"
import json, re, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
page = open(sys.argv[2], encoding="utf-8").read().replace("\\-", "-").replace("\\(em", "")
bold = set()
for line in page.splitlines():
    if line.startswith((".B ", ".BR ")):
        for i, word in enumerate(re.findall(r'"[^"]*"|\S+', line)[1:]):
            if line.startswith(".BR ") and i % 2:
                continue
            bold.update(re.findall(r"[a-z_0-9]+", word))
    bold.update(re.findall(r"\\fB([a-z_0-9]+)", line))
documented = set(re.findall(r"^\.TP\n\.B ([a-z_]+)$", page.split(".SS Records", 1)[1], re.M))
kinds, missing = set(), set()
def walk(kind, value):
    if isinstance(value, dict):
        for key, inner in value.items():
            name = key[:-6] if key.endswith("_bytes") else key
            if name not in bold:
                missing.add("%s.%s" % (kind, key))
            walk(kind, inner)
    elif isinstance(value, list):
        for inner in value:
            walk(kind, inner)
for r in records:
    kinds.add(r["record"])
    walk(r["record"], r)
    if r["record"] == "free_space" and r["status"] == "done":
        assert r["message"] is None, r
problems = []
if missing:
    problems.append("fields the manual lacks: " + ", ".join(sorted(missing)))
if kinds - documented:
    problems.append("records the manual lacks: " + ", ".join(sorted(kinds - documented)))
# free_space needs a file system of its own (root).
left = documented - kinds - ({"free_space"} if "free_space" not in kinds else set())
if left:
    problems.append("records documented but never written: " + ", ".join(sorted(left)))
if problems:
    sys.exit("\n".join(problems))
PY
    # An exit status of 1 always has a count in the summary.
    python3 - records <<'PY' || fail "a summary of a failed run counts nothing"
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if r["record"] == "summary" and r["exit_status"] == 1:
        assert sum(r["left"].values()) > 0, r
PY
    "$bin" --json missing >out 2>err
    python3 -c 'import json,sys; r=json.loads(open(sys.argv[1]).readlines()[-1]); assert r["left"]["missing_operands"] == 1 and r["exit_status"] == 1, r' out ||
        fail "--json missing"
}

# Every task of the process, the kernel's io_uring workers included, stays
# within 2N under -j N: N threads, and one kernel worker beside each.
case_tasks() {
    for n in $(seq 30); do make_file "big$n" 1100000; done
    mkdir -p t1 t2 t3
    for n in $(seq 150); do
        make_file "t1/f$n" 4096
        make_file "t2/f$n" 4096
        make_file "t3/f$n" 4096
    done
    for jobs in 2 8; do
        python3 - "$bin" "$jobs" <<'PY' || fail "more tasks than -j $jobs allows"
import fcntl, glob, os, subprocess, sys
binary, jobs = sys.argv[1], int(sys.argv[2])
r, w = os.pipe()
fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: -v lines hold the workers until read
names = sorted(glob.glob("big*")) + ["t1", "t2", "t3"]
tool = subprocess.Popen([binary, "-v", "-r", "-m", "dod3", "-j", str(jobs)] + names, stdout=w)
os.close(w)
def count():
    # Every task listed but those that have ended (dead, or a zombie a
    # moment before the kernel drops it).
    try:
        tasks = os.listdir("/proc/%d/task" % tool.pid)
    except FileNotFoundError:
        return 0
    alive = 0
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (tool.pid, task)) as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
            alive += state not in ("Z", "X")
        except (OSError, IndexError):
            pass
    return alive
os.read(r, 1)
most = 0
for _ in range(2000):
    most = max(most, count())
while os.read(r, 65536):
    pass
tool.wait()
assert tool.returncode == 0, tool.returncode
with open(binary, "rb") as program:
    runtime = 2 if b"__tsan_init" in program.read() else 0  # ThreadSanitizer's own
assert 1 < most <= 2 * jobs + runtime, (jobs, most)
PY
        for n in $(seq 30); do make_file "big$n" 1100000; done
        for d in t1 t2 t3; do mkdir -p $d; for n in $(seq 150); do make_file "$d/f$n" 4096; done; done
    done
    "$bin" --help >out
    expect_text out "most one io_uring worker of the kernel"
}

case_usage() {
    make_file keep.txt 5000
    cp keep.txt keep.orig
    expect_usage() {
        message=$1
        shift
        run "$@"
        expect_rc 2 "$*"
        expect_text err "$message"
        expect_text err "Try 'shredder --help' for more information."
        expect_empty out
        cmp -s keep.txt keep.orig || fail "keep.txt changed by: $*"
    }
    expect_usage "shredder: missing operand"
    expect_usage "shredder: invalid method 'foo'" -m foo keep.txt
    expect_usage "shredder: invalid pass count '0' (must be 1 to 100)" -n 0 keep.txt
    expect_usage "shredder: invalid pass count '101'" keep.txt -n 101
    expect_usage "shredder: invalid pass count ''" -n "" keep.txt
    expect_usage "--passes goes only with the custom method" -m gutmann -n 3 keep.txt
    expect_usage "the custom method needs a pass count" --method custom keep.txt
    expect_usage "shredder: invalid job count '129'" --jobs 129 keep.txt
    expect_usage "shredder: unrecognized option '--bogus'" --bogus keep.txt
    expect_usage "shredder: invalid option -- 'y'" -y keep.txt
    expect_usage "exclude each other" -q -v keep.txt
    expect_usage "--demo takes no operands" --demo keep.txt

    run --help
    expect_rc 0 --help
    expect_text out "Usage: shredder [OPTION]... FILE..."
    expect_text out "0x00, 0xFF, random, 0x00, 0xFF, random"
    expect_text out "-n 1 writes only zeros"
    for option in --force --zero --dry-run --allow-hard-links -I --json; do
        expect_text out "$option"
    done
    expect_text out "Mandatory arguments to long options are mandatory for short options too."
    run --version
    expect_rc 0 --version
    grep -qE '^shredder \(libshred\) [0-9]+\.[0-9]+\.[0-9]+$' out || fail "version line"
    expect_text out "Copyright (c) "
    expect_text out "License MIT"
    expect_text out "There is NO WARRANTY, to the extent permitted by law."
    # An operand that looks like an option but is a file: rm's hint.
    make_file ./-y 10
    make_file "./-a b" 10
    run -y
    expect_rc 2 "-y that is a file"
    expect_line err "shredder: invalid option -- 'y'"
    expect_line err "Try 'shredder ./-y' to shred the file '-y'."
    run --bogus "-a b"
    expect_line err "Try 'shredder ./'-a b'' to shred the file '-a b'."
    expect_there ./-y
    # -f with nothing to do is no error, as with rm.
    run -f
    expect_rc 0 "-f alone"
    cmp -s keep.txt keep.orig || fail "keep.txt changed"
}

case_files() {
    make_file a.txt 100000
    run a.txt
    expect_rc 0 a.txt
    expect_gone a.txt
    expect_empty out
    expect_empty err  # no terminal, so no progress line

    make_file b.txt 70000
    run -v -m dod3 b.txt
    expect_rc 0 "-v -m dod3"
    expect_gone b.txt
    expect_line out "shredded 'b.txt'"

    # The path once, the reason in strerror's words.
    make_file c.txt 10
    run c.txt missing ''
    expect_rc 1 "c.txt missing"
    expect_gone c.txt
    expect_line err "shredder: cannot shred 'missing': No such file or directory"
    expect_line err "shredder: cannot shred '': No such file or directory"
    expect_lines err 2

    # -n 1 says what it writes; -z adds a zero pass.
    make_file n.txt 1000
    run -n 1 -v n.txt
    expect_rc 0 "-n 1"
    expect_text err "-n 1 writes one pass of zeros (0x00)"
    make_file z.txt 1000
    run --json -z -m dod3 z.txt
    expect_rc 0 "-z"
    [ "$(json_field out operand z.txt passes)" = 4 ] || fail "-z is not a fourth pass"
    [ "$(json_field out operand z.txt bytes_overwritten)" = 4000 ] || fail "-z bytes"

    # Many file operands go to the library together; each keeps its own
    # line, its own record and its share of the exit status.
    mkdir m1 m2
    set --
    for n in $(seq 30); do
        make_file "m1/f$n" 4096
        make_file "m2/f$n" 4096
        set -- "$@" "m1/f$n" "m2/f$n"
        [ "$n" -eq 15 ] && set -- "$@" m1/missing
    done
    run -v "$@"
    expect_rc 1 "many operands, one missing"
    for n in $(seq 30); do
        expect_gone "m1/f$n"
        expect_gone "m2/f$n"
        expect_line out "shredded 'm1/f$n'"
        expect_line out "shredded 'm2/f$n'"
    done
    expect_lines out 60
    expect_line err "shredder: cannot shred 'm1/missing': No such file or directory"
    expect_lines err 1
    for n in $(seq 3); do make_file "m1/g$n" 1000; done
    run --json -m dod3 m1/g1 m1/g2 m1/g3
    expect_rc 0 "many operands, all there"
    for n in $(seq 3); do
        expect_gone "m1/g$n"
        [ "$(json_field out operand "m1/g$n" status)" = shredded ] || fail "m1/g$n status"
        [ "$(json_field out operand "m1/g$n" files_shredded)" = 1 ] || fail "m1/g$n count"
        [ "$(json_field out operand "m1/g$n" bytes_overwritten)" = 3000 ] || fail "m1/g$n bytes"
        [ "$(json_field out operand "m1/g$n" passes_completed)" = 3 ] || fail "m1/g$n passes"
    done
    [ "$(json_records out | grep -c '^operand$')" -eq 3 ] || fail "three operand records"
    # One that fails among many: its own words and exit share, the rest gone.
    if [ "$(id -u)" -eq 0 ] && command -v chattr >/dev/null &&
        make_file m2/stuck 1000 && chattr +i m2/stuck 2>/dev/null; then
        make_file m2/a 1000
        make_file m2/b 1000
        run m2/a m2/stuck m2/b
        chattr -i m2/stuck
        expect_rc 1 "one immutable among many"
        expect_gone m2/a
        expect_gone m2/b
        expect_there m2/stuck
        expect_text err "'m2/stuck'"
        rm -f m2/stuck
    fi
}

case_directories() {
    mkdir -p d/sub/deeper
    make_file d/one 1000
    make_file d/sub/two 65537
    make_file d/sub/deeper/.hidden 5
    : >d/sub/empty
    ln -s one d/link
    ln -s /etc/passwd d/sub/outside
    mkfifo d/sub/fifo
    cp /etc/passwd passwd.orig
    run d
    expect_rc 1 "d without -r"
    expect_line err "shredder: cannot shred 'd': Is a directory"
    [ -s d/one ] && [ -s d/sub/two ] && [ -L d/link ] || fail "d was touched"

    # As rm -r: links and FIFOs inside go (never what they point to).
    run -r -v d
    expect_rc 0 "-r d"
    expect_gone d
    cmp -s /etc/passwd passwd.orig || fail "a link's target changed"
    for entry in "shredded 'd/one'" "shredded 'd/sub/two'" "shredded 'd/sub/empty'" \
        "shredded 'd/sub/deeper/.hidden'" "removed 'd/link'" "removed 'd/sub/outside'" \
        "removed 'd/sub/fifo'" "removed directory 'd/sub/deeper'" "removed directory 'd/sub'" \
        "removed directory 'd'"; do
        expect_line out "$entry"
    done
    expect_lines out 10
    expect_empty err

    # Trailing slashes of an operand read as rm shows them: one.
    mkdir -p slash/s
    make_file slash/s/f 10
    run -r -v slash//
    expect_rc 0 "slash//"
    expect_line out "shredded 'slash/s/f'"
    expect_line out "removed directory 'slash/s'"
    expect_line out "removed directory 'slash/'"

    # The root, '.', '..' and what holds the working directory are refused,
    # and "shredder /" does not suggest -r.
    mkdir -p a/b/c
    make_file a/keep 10
    (cd a/b/c && "$bin" -r ../..) >out 2>err
    rc=$?
    expect_rc 1 "../.."
    expect_line err "shredder: refusing to shred '.' or '..' directory: skipping '../..'"
    expect_there a/keep
    (cd a/b/c && "$bin" -r "$work/a") >out 2>err
    rc=$?
    expect_rc 1 "an ancestor of the working directory"
    expect_text err "it holds the working directory"
    expect_there a/keep
    run /
    expect_rc 1 /
    expect_text err "shredder: refusing to shred '/': it is the root directory"
    expect_no_text err "-r"
    # Refused at once, without a walk: nothing is listed.
    run -r -v --dry-run /
    expect_rc 1 "-r /"
    expect_empty out
    expect_line err "shredder: refusing to shred '/': it is the root directory"
}

# Each kind of leftover: exit 1 and one summary line saying what stayed.
case_leftovers() {
    make_file target 100
    ln -s target link
    run link
    expect_rc 1 "a link named"
    expect_text err "shredder: cannot shred 'link': it is a symbolic link"
    expect_there link
    cmp -s target link || fail "the link's target changed"
    expect_text err "left in place: 1 operand refused"

    make_file linked 100
    ln linked linked2
    run linked
    expect_rc 1 "hard-linked file"
    expect_line err "shredder: cannot shred 'linked': it has 1 other hard link (--allow-hard-links shreds its data under every name)"
    expect_text err "left in place: 1 file with other hard links (see --allow-hard-links)"
    expect_there linked

    mkdir tree
    make_file tree/inner 100
    ln tree/inner outer
    make_file tree/plain 100
    run -r tree
    expect_rc 1 "hard link inside a tree"
    expect_line err "shredder: skipping 'tree/inner': it has other hard links (--allow-hard-links shreds its data under every name)"
    expect_line err "shredder: left in place: 1 file with other hard links (see --allow-hard-links), 1 directory kept (holding what stayed)"
    expect_lines err 2
    expect_there tree/inner
    expect_gone tree/plain
    run -r --allow-hard-links tree linked
    expect_rc 0 "--allow-hard-links"
    expect_gone tree
    expect_gone linked
    # Its data vanished from the other name too, which keeps the emptied file.
    expect_there outer
    [ ! -s outer ] || fail "outer kept its data"
    rm -f outer

    # Every name of a file named as an operand: shredded once, all names go,
    # in a tree too; with a name elsewhere, all of them stay.
    make_file both 100
    ln both both2
    run both both2
    expect_rc 0 "two names of one file, both named"
    expect_gone both
    expect_gone both2
    mkdir tree2
    make_file tree2/x 100
    ln tree2/x tree2/y
    run -r tree2
    expect_rc 0 "two names of one file inside the tree"
    expect_gone tree2
    make_file three 100
    ln three three2
    ln three three.elsewhere
    run three three2
    expect_rc 1 "two of three names named"
    expect_there three
    expect_there three2
    # Each name is told: neither is a duplicate of the other.
    expect_line err "shredder: cannot shred 'three2': it has 2 other hard links (--allow-hard-links shreds its data under every name)"
    rm -f three three2 three.elsewhere
    # With --allow-hard-links, a second name is no duplicate either: both go,
    # whichever comes first, and the dry run names both.
    for order in "h1 h2" "h2 h1"; do
        make_file h1 100
        ln h1 h2
        # shellcheck disable=SC2086
        run --dry-run --allow-hard-links $order
        expect_rc 0 "dry run of two names with --allow-hard-links ($order)"
        expect_line out "would shred 'h1'"
        expect_line out "would shred 'h2'"
        # shellcheck disable=SC2086
        run --allow-hard-links -j 2 $order
        expect_rc 0 "two names with --allow-hard-links ($order)"
        expect_gone h1
        expect_gone h2
    done

    # A mount inside a tree, and a pseudo file named: both stay, and say so.
    mkdir -p mnt/m
    make_file mnt/a 10
    if mount -t tmpfs shredder-test mnt/m 2>/dev/null; then
        make_file mnt/m/f 10
        run -r mnt
        umount mnt/m
        expect_rc 1 "a mount inside the tree"
        expect_line err "shredder: skipping 'mnt/m': it is on another file system"
        expect_text err "left in place: 1 entry on another file system, 1 directory kept"
        expect_gone mnt/a
    fi
    run /proc/self/status
    expect_rc 1 "a pseudo file"
    expect_line err "shredder: cannot shred '/proc/self/status': it is on a kernel pseudo file system"
    expect_line err "shredder: left in place: 1 pseudo file (kernel file systems)"

    # A file whose directory the user cannot write: overwritten, emptied,
    # but it stays, and that is said.
    if ! command -v setpriv >/dev/null 2>&1 ||
        ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
        skip "cannot drop to uid 65534"
    fi
    chmod 755 "$work"
    mkdir -m 755 locked
    make_file locked/f 1000
    chown 65534 locked/f
    setpriv --reuid=65534 --regid=65534 --clear-groups "$bin" locked/f >out 2>err.raw
    rc=$?
    grep -v '^shredder: warning: ' err.raw >err
    expect_rc 1 "unwritable directory"
    expect_line err "shredder: cannot remove 'locked/f': Permission denied (its data is overwritten; the emptied file stays)"
    expect_text err "left in place: 1 file that failed"
    expect_there locked/f

    # A directory inside a tree that cannot be opened is named itself.
    mkdir -p shut/in
    make_file shut/in/f 10
    chown -R 65534 shut
    chown 0 shut/in
    chmod 700 shut/in
    setpriv --reuid=65534 --regid=65534 --clear-groups "$bin" -r shut >out 2>err.raw
    rc=$?
    grep -v '^shredder: warning: ' err.raw >err
    expect_rc 1 "an unreadable directory"
    expect_line err "shredder: cannot open directory 'shut/in': Permission denied"
    expect_line err "shredder: left in place: 2 directories kept (holding what stayed)"
    expect_lines err 2
    expect_there shut/in/f
}

# Names with ESC, a newline and a byte that is not UTF-8, on a terminal
# and off one: never raw, always escaped as coreutils quotes them.
case_names() {
    esc=$(printf 'e\033[31mx')
    nl=$(printf 'n\nl')
    bad=$(printf 'x\351y')
    for name in "$esc" "$nl" "$bad"; do make_file "$name" 100; done
    run -v "$esc" "$nl" "$bad" "$(printf 'm\033]0;t\a')"
    expect_rc 1 "names"
    expect_line out "shredded 'e'\$'\\033''[31mx'"
    expect_line out "shredded 'n'\$'\\n''l'"
    expect_line out "shredded 'x'\$'\\351''y'"
    expect_lines out 3
    expect_line err "shredder: cannot shred 'm'\$'\\033'']0;t'\$'\\a': No such file or directory"
    expect_lines err 1
    for log in out err; do
        if tr -d '\n' <"$log" | LC_ALL=C grep -q "$(printf '[\001-\037\177]')"; then
            fail "a control byte reached $log"
        fi
    done
    for name in "$esc" "$nl" "$bad"; do expect_gone "$name"; done
    # In the C locale a UTF-8 name is escaped byte by byte; in UTF-8 it stays.
    make_file "é" 10
    LC_ALL=C "$bin" -v --dry-run "é" >out 2>err
    expect_line out "would shred ''\$'\\303\\251'"
    "$bin" -v "é" >out 2>err
    expect_line out "shredded 'é'"
    # Quotes as coreutils places them.
    make_file "it's" 10
    make_file 'a$b' 10
    run -v "it's" 'a$b'
    expect_line out "shredded \"it's\""
    expect_line out "shredded 'a\$b'"

    have_tty || skip "script(1) cannot open a pseudo-terminal"
    for name in "$esc" "$nl" "$bad"; do make_file "$name" 100; done
    ln "$esc" esc.link
    printf '%s\0' "$esc" "$nl" "$bad" >names
    on_tty 80 "xargs -0 '$bin' -v <names; '$bin' -v esc.link"
    expect_text tty "shredded 'n'\$'\\n''l'"
    expect_text tty "shredded 'x'\$'\\351''y'"
    expect_text tty "cannot shred 'e'\$'\\033''[31mx': it has 1 other hard link"
    # The terminal saw the progress line's own escapes only.
    if LC_ALL=C sed "s/$(printf '\033')\\[K//g" tty | tr -d '\r\n' |
        LC_ALL=C grep -q "$(printf '[\001-\037\177]')"; then
        fail "a control byte of a name reached the terminal"
    fi
}

# Operands at once: each failure in its own words, the same tree once.
case_jobs() {
    for name in f1 f2 f3 f4 f5; do make_file "$name" 200000; done
    mkdir -p t1/x t2
    make_file t1/a 1000
    make_file t1/x/b 300000
    make_file t2/c 2
    ln -s f1 sym
    run -j 4 -r -v f1 t1 f2 missing1 f3 sym f4 t2 f5 missing2
    expect_rc 1 "-j 4"
    for name in f1 f2 f3 f4 f5 t1 t2; do expect_gone "$name"; done
    expect_line err "shredder: cannot shred 'missing1': No such file or directory"
    expect_line err "shredder: cannot shred 'missing2': No such file or directory"
    expect_text err "shredder: cannot shred 'sym': it is a symbolic link"
    expect_no_text err "failed"
    expect_line out "shredded 't1/x/b'"
    expect_line out "removed directory 't1'"

    # ov and ov/s overlap: done once, counted once.
    mkdir -p ov/s
    make_file ov/s/f 1000
    make_file ov/g 1000
    ln -s ov ov.link
    run -j 4 -r --json ov/s ov ov/ ./ov/s/f
    expect_rc 0 "overlap"
    expect_gone ov
    json_records out >kinds
    [ "$(grep -c '^operand$' kinds)" -eq 4 ] || fail "four operand records"
    python3 -c '
import json, sys
recs = [json.loads(l) for l in open("out")]
ops = [r for r in recs if r["record"] == "operand"]
done = [r for r in ops if r["status"] == "shredded"]
assert len(done) == 1 and done[0]["path"] == "ov", ops
assert done[0]["files_shredded"] == 2 and done[0]["dirs_removed"] == 2, done
skipped = {r["path"]: (r["skip"], r["same_as"]) for r in ops if r["status"] == "skipped"}
assert skipped == {"ov/s": ("inside", "ov"), "ov/": ("duplicate", "ov"), "./ov/s/f": ("inside", "ov")}, skipped
' || fail "overlapping operands"
    make_file twice 100
    run -v twice twice
    expect_rc 0 "the same file twice"
    expect_lines out 1
    expect_empty err

    # Two files failing at once, each named in its own words.
    setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null || return 0
    chmod 755 "$work"
    for n in 1 2; do
        mkdir -m 755 "ro$n"
        make_file "ro$n/f" 300000
        chown 65534 "ro$n/f"
    done
    make_file ok 1000
    chown 65534 ok
    chmod 777 .
    setpriv --reuid=65534 --regid=65534 --clear-groups "$bin" -j 4 ro1/f ok ro2/f >out 2>err.raw
    rc=$?
    chmod 755 .
    grep -v '^shredder: warning: ' err.raw >err
    expect_rc 1 "two failing files with -j 4"
    for n in 1 2; do
        expect_line err "shredder: cannot remove 'ro$n/f': Permission denied (its data is overwritten; the emptied file stays)"
    done
    expect_line err "shredder: left in place: 2 files that failed"
    expect_lines err 3
    expect_gone ok
}

case_json() {
    q='q"uote'
    b='back\slash'
    t=$(printf 'tab\tname')
    e=$(printf 'esc\033')
    bad=$(printf 'bad\377\376')
    for name in "$q" "$b" "$t" "$e" "$bad"; do make_file "$name" 1000; done
    : >empty
    mkdir d
    make_file d/x 100
    ln d/x d.hard
    run --json -v -r -m dod3 -j 2 "$q" "$b" "$t" "$e" "$bad" empty missing d
    expect_rc 1 --json
    json_records out >kinds
    [ "$(grep -c '^operand$' kinds)" -eq 8 ] || fail "eight operand records"
    [ "$(tail -n 1 kinds)" = summary ] || fail "the summary comes last"
    grep -qx entry kinds || fail "no entry record with -v"
    grep -qx problem kinds || fail "no problem record"
    python3 -c '
import json, sys
recs = [json.loads(l) for l in open("out", encoding="utf-8")]
ops = {r["path"]: r for r in recs if r["record"] == "operand"}
for name in ["q\"uote", "back\\slash", "tab\tname", "esc\x1b"]:
    r = ops[name]
    assert r["status"] == "shredded" and r["type"] == "file", r
    assert r["passes"] == 3 and r["bytes_overwritten"] == 3000 and r["files_shredded"] == 1, r
    assert "path_bytes" not in r, r
bad = ops["bad\ufffd\ufffd"]
assert bytes.fromhex(bad["path_bytes"]) == b"bad\xff\xfe", bad
assert bad["status"] == "shredded", bad
assert ops["empty"]["bytes_overwritten"] == 0 and ops["empty"]["status"] == "shredded"
m = ops["missing"]
assert m["type"] == "missing" and m["status"] == "failed" and m["errno"] == 2, m
assert m["error"] == "No such file or directory", m
d = ops["d"]
assert d["type"] == "directory" and d["status"] == "left" and d["dirs_kept"] == 1, d
probs = [r for r in recs if r["record"] == "problem"]
assert probs[0]["path"] == "d/x" and probs[0]["reason"] == "hard_links", probs
s = recs[-1]
assert s["left"]["hard_linked_files"] == 1 and s["left"]["directories"] == 1, s
assert s["exit_status"] == 1, s
entries = [r for r in recs if r["record"] == "entry"]
empty = [e for e in entries if e["path"] == "empty"]
assert len(empty) == 1 and empty[0]["action"] == "shredded" and empty[0]["type"] == "file", entries
assert empty[0]["placement"] in ("in_place", "relocated", "shared", "inline", "encoded", "unknown")
assert all(ops[p]["placement"]["in_place"] + ops[p]["placement"]["unknown"] +
           ops[p]["placement"]["relocated"] + ops[p]["placement"]["shared"] +
           ops[p]["placement"]["inline"] + ops[p]["placement"]["encoded"] ==
           ops[p]["files_shredded"] for p in ops), ops
' || fail "JSON records"

    # A custom count reaches every file, also in a directory.
    mkdir -p c/s
    make_file c/a 1000
    make_file c/s/b 70000
    : >c/s/c
    run --json -r -n 5 c
    expect_rc 0 "-n 5"
    [ "$(json_field out operand c files_shredded)" = 3 ] || fail "-n 5 files"
    [ "$(json_field out operand c bytes_overwritten)" = 355000 ] || fail "-n 5 bytes"
    [ "$(json_field out operand c passes)" = 5 ] || fail "-n 5 passes"
    [ "$(json_field out operand c method)" = custom ] || fail "the method keyword"

    # The -m keyword, the display name beside it; "f/" on a file.
    make_file k 10
    run --json -m dod3 k k/
    json_records out >/dev/null
    [ "$(json_field out operand k method)" = dod3 ] || fail "method is not the keyword"
    json_field out operand k method_name | grep -q '3' || fail "no method_name"
    [ "$(json_field out operand k/ type)" = not_a_directory ] || fail "k/ is not 'not a directory'"
}

case_verify() {
    make_file text.txt 8000
    head -c 8000 /dev/urandom >random.bin
    : >empty
    mkdir dir
    cksum text.txt random.bin >sums
    run --verify random.bin empty
    expect_rc 0 "--verify overwritten"
    expect_line out "'random.bin': looks overwritten"
    expect_line out "'empty': looks overwritten"
    expect_empty err
    run --verify text.txt dir missing
    expect_rc 1 "--verify mixed"
    expect_line out "'text.txt': does not look overwritten"
    expect_line err "shredder: cannot examine 'dir': not a regular file"
    expect_line err "shredder: cannot examine 'missing': No such file or directory"
    ln -s random.bin link
    run --verify link
    expect_rc 1 "--verify on a link"
    expect_line err "shredder: cannot examine 'link': it is a symbolic link (never followed)"
    run --verify --json text.txt dir
    json_records out >/dev/null
    [ "$(json_field out verify text.txt looks_overwritten)" = false ] || fail "verify JSON"
    cksum text.txt random.bin | cmp -s - sums || fail "--verify changed a file"
}

case_dryrun() {
    mkdir -p d/s
    make_file d/a 1000
    make_file d/s/b 1000
    ln -s a d/l
    make_file f 500
    find d f | sort >before
    cksum d/a d/s/b f >sums
    run --dry-run -r d f
    expect_rc 0 --dry-run
    for entry in "would shred 'd/a'" "would shred 'd/s/b'" "would remove 'd/l'" \
        "would remove directory 'd/s'" "would remove directory 'd'" "would shred 'f'"; do
        expect_line out "$entry"
    done
    find d f | sort | cmp -s - before || fail "the dry run changed the tree"
    cksum d/a d/s/b f | cmp -s - sums || fail "the dry run changed a file"
    ln d/a d.hard
    run --dry-run -r d
    expect_rc 1 "a dry run that would leave something"
    expect_text err "would leave in place: 1 file with other hard links"
    expect_there d/a
}

case_force() {
    make_file a 100
    run -f missing a other/missing
    expect_rc 0 "-f with missing operands"
    expect_empty err
    expect_gone a
    make_file b 100
    run -f -i b </dev/null  # -i after -f asks again; no answer is no
    expect_rc 0 "-f -i"
    expect_there b
}

case_prompts() {
    make_file a 100
    make_file b 100
    : >c
    mkdir d
    make_file d/x 10
    printf 'y\nn\nyes\nY\n' >answers
    run -i -r a b c d <answers
    expect_rc 0 "-i"
    expect_text err "shredder: shred regular file 'a'? "
    expect_text err "shredder: shred regular empty file 'c'? "
    expect_text err "shredder: shred directory 'd' and everything in it? "
    expect_gone a
    expect_there b
    expect_gone c
    expect_gone d
    for n in 1 2 3 4; do make_file "m$n" 10; done
    echo n >no
    run -I m1 m2 m3 m4 <no
    expect_rc 0 "-I declined"
    expect_text err "shredder: shred 4 arguments? "
    for n in 1 2 3 4; do expect_there "m$n"; done
    echo y >yes
    run -I m1 m2 m3 m4 <yes
    expect_rc 0 "-I accepted"
    for n in 1 2 3 4; do expect_gone "m$n"; done
    make_file m5 10
    run -I m5 </dev/null  # three operands or fewer, not recursive: no question
    expect_rc 0 "-I with one file"
    expect_empty err
    expect_gone m5
    mkdir r
    run -I -r r </dev/null
    expect_text err "shredder: shred 1 argument recursively? "
    expect_there r
}

# wait_for_overwrite FILE PID: bounded polling, only a safety net for the
# one wait that has no event to wait on: the first chunk reaching FILE.
wait_for_overwrite() {
    tries=0
    while [ -z "$(od -An -tx1 -N16 "$1" | tr -d ' 0\n')" ]; do
        kill -0 "$2" 2>/dev/null || fail "shredder ended before writing $1"
        tries=$((tries + 1))
        [ "$tries" -lt 3000 ] || fail "no write to $1 seen"
        sleep 0.02
    done
}

case_interrupt() {
    # A shell loop stops at once: the tool dies by the signal, so the shell
    # sees the signal too. The first line on the pipe is the sign that the
    # tool works on the large file.
    make_slow_file big1 1G
    make_slow_file big2 1G
    make_file s1 100
    make_file s2 100
    python3 - "$bin" <<'EOF' >out 2>err || fail "the loop went on"
import os, signal, subprocess, sys
r, w = os.pipe()
loop = subprocess.Popen(
    ["bash", "-c", 'for n in 1 2; do "$0" -v -m gutmann s$n big$n; echo next; done', sys.argv[1]],
    stdout=w, stderr=subprocess.PIPE, start_new_session=True)
os.close(w)
lines = os.fdopen(r)
assert lines.readline() == "shredded 's1'\n"
os.killpg(loop.pid, signal.SIGINT)  # as Ctrl-C does: the whole group
rest = lines.read()
loop.wait()
err = loop.stderr.read().decode()
assert rest == "", rest
assert loop.returncode == -signal.SIGINT, loop.returncode
assert "shredder: interrupted" in err or err == "", err
EOF
    expect_there s2
    expect_there big2

    # SIGTERM in the middle of a file: named as partly overwritten, the rest
    # not started, and death by SIGTERM.
    rm -f big1 big2
    make_slow_file big 1G
    make_file after 1000
    cp after after.orig
    "$bin" --json -m gutmann big after >out 2>err &
    pid=$!
    wait_for_overwrite big "$pid"
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    expect_rc 143 SIGTERM
    expect_line err "shredder: interrupted: 'big' is left partly overwritten under its name"
    expect_line err "shredder: interrupted: 1 operand not started"
    json_records out >/dev/null
    [ "$(json_field out operand big status)" = interrupted ] || fail "big not interrupted"
    [ "$(json_field out operand after status)" = not_started ] || fail "after started"
    cmp -s after after.orig || fail "after was touched"
    [ "$(stat -c %s big)" -eq 1073741824 ] || fail "big was truncated"

    # A name that is not UTF-8, left partly overwritten: its bytes in JSON.
    bad=$(printf 'big\377')
    rm -f big
    make_slow_file "$bad" 1G
    "$bin" --json -m gutmann "$bad" >out 2>err &
    pid=$!
    wait_for_overwrite "$bad" "$pid"
    kill -TERM "$pid"
    wait "$pid"
    json_records out >/dev/null
    python3 -c '
import json
op = [r for r in map(json.loads, open("out", encoding="utf-8")) if r["record"] == "operand"][0]
assert op["partly_overwritten"] == ["big\ufffd"], op
assert op["partly_overwritten_bytes"] == ["626967ff"], op
u = op["unfinished"][0]
assert u["path_bytes"] == "626967ff" and u["bytes_overwritten"] > 0, u
assert op["passes_completed"] == u["passes_completed"], op
' || fail "the unfinished file in JSON"
}

case_output() {
    make_file a 100
    run --json a >/dev/full
    "$bin" --json a >/dev/full 2>err
    rc=$?
    expect_rc 1 "--json to /dev/full"
    expect_line err "shredder: write error: No space left on device"
    expect_gone a
    "$bin" --help >/dev/full 2>err
    rc=$?
    expect_rc 1 "--help to /dev/full"
    expect_line err "shredder: write error: No space left on device"
    "$bin" --version >/dev/full 2>err
    rc=$?
    expect_rc 1 "--version to /dev/full"
}

case_terminal() {
    # Off a terminal and on a dumb one: no escape sequence at all.
    make_file q 300000
    run q
    expect_empty err
    have_tty || skip "script(1) cannot open a pseudo-terminal"
    make_file d1 300000
    script -qec "TERM=dumb '$bin' d1" /dev/null >tty 2>&1
    LC_ALL=C grep -q "$(printf '\033')" tty && fail "escape sequences on a dumb terminal"
    expect_gone d1

    # 40 columns: every drawn line fits, the time left and "syncing" show.
    make_slow_file wide 200M
    mkdir tree
    for n in 1 2 3; do make_file "tree/f$n" 100000; done
    on_tty 40 "'$bin' -m dod3 wide; '$bin' -r -j 2 tree"
    expect_rc 0 "on a 40-column terminal"
    expect_gone wide
    expect_gone tree
    LC_ALL=C tr '\r' '\n' <tty | LC_ALL=C sed "s/$(printf '\033')\\[K//g" >lines
    grep -q "^'wide'  [0-9]*%" lines || fail "no progress line for wide"
    grep -q "syncing" lines || fail "syncing is never shown"
    grep -q "files" lines || fail "no file count for the tree"
    grep -v '^shredder: warning: ' lines | awk 'length($0) > 39 { bad = 1 } END { exit bad }' ||
        fail "a line is wider than 39 columns"
    grep -q '0:00 left' lines && fail "0:00 left shown while work remained"
    # --progress off a terminal: plain lines, the first at once.
    make_slow_file plain 1G
    "$bin" --progress -m gutmann plain >out 2>err &
    pid=$!
    tries=0
    until grep -q '^shredder: progress: ' err; do
        kill -0 "$pid" 2>/dev/null || fail "no progress line before the end"
        tries=$((tries + 1))
        [ "$tries" -lt 3000 ] || fail "no progress line seen"
        sleep 0.02
    done
    kill -TERM "$pid"
    wait "$pid"
    grep -qE "^shredder: progress: 'plain'  [0-9]+%  " err || fail "the plain progress line"
    LC_ALL=C grep -q "$(printf '\033')" err && fail "escape sequences in plain progress"
    LC_ALL=C grep -q "$(printf '\r')" err && fail "a carriage return in plain progress"
    rm -f plain
    # -q draws nothing.
    make_file q1 100000
    on_tty 80 "'$bin' -q q1"
    grep -q '%' tty && fail "-q drew a progress line"
    return 0
}

# One warning per file system where overwriting may miss the data, from the
# library's storage report (here a preloaded stand-in), and in JSON too.
case_storage() {
    shim=${SHREDDER_STORAGE_SHIM:-}
    [ -n "$shim" ] && [ -f "$shim" ] || skip "no storage stand-in built"
    make_file a 100
    make_file b 100
    mkdir d
    make_file d/c 100
    # The sanitizers' runtimes insist on coming first; the stand-in needs none.
    LD_PRELOAD=$shim ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 \
        "$bin" -r a b d >out 2>err
    rc=$?
    expect_rc 0 "warned run"
    expect_line err "shredder: warning: 'a' is on 'btrfs on /dev/shim' (copy-on-write, flash storage): overwriting in place may not reach old copies of its data"
    expect_line err "shredder: names may remain in the metadata of btrfs"
    expect_lines err 2
    expect_gone d
    make_file a 100
    make_file b 100
    LD_PRELOAD=$shim ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 \
        "$bin" --json a b >out 2>err
    rc=$?
    expect_rc 0 "warned JSON run"
    json_records out >/dev/null
    python3 -c '
import json
ops = [r for r in map(json.loads, open("out")) if r["record"] == "operand"]
for r in ops:
    st = r["storage"]
    assert st["fs_type"] == "btrfs" and st["source"] == "/dev/shim", st
    assert st["properties"] == ["copy_on_write", "flash"] and st["warning"] is True, st
    assert st["unknown"] == ["ram", "encrypted", "pseudo", "reflink"], st
' || fail "storage in JSON"
    make_file q 100
    LD_PRELOAD=$shim ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 \
        "$bin" -q q >out 2>err
    expect_empty err
}

case_demo() {
    TMPDIR=$work "$bin" --demo >out 2>err
    rc=$?
    expect_rc 0 --demo
    expect_text out "Before: sample/notes.txt looks like plain text."
    grep -q "^shredded '.*/secret.txt'$" out || fail "demo file line"
    grep -q "^removed directory '.*/sample'$" out || fail "demo directory line"
    grep -q "^removed '.*/sample/notes.link'$" out || fail "demo link line"
    expect_text out "Done: 6 files shredded"
    expect_text out "Nothing is left"
    [ -z "$(ls -A "$work" | grep shredder-demo)" ] || fail "demo left its directory"
    TMPDIR=$work "$bin" --demo --json >out 2>err
    rc=$?
    expect_rc 0 "--demo --json"
    json_records out >kinds
    [ "$(head -n 1 kinds)" = demo ] || fail "the demo record is not first"
    [ "$(tail -n 1 kinds)" = summary ] || fail "no summary"
    [ -z "$(ls -A "$work" | grep shredder-demo)" ] || fail "demo left its directory"
}

# pty_run ANSWERS COMMAND...: runs COMMAND on a pseudo-terminal (python3's
# pty module), its output in ./tty, answering each question ("...? " at the
# end of the output) with the next of the space-separated ANSWERS (then
# "n"); sets rc and asked (the number of questions). Event-driven: it
# answers what it sees, and gives up after 60 s of silence.
pty_run() {
    answers=$1
    shift
    python3 - "$answers" "$@" <<'PY' >tty
import os, pty, select, sys
answers = sys.argv[1].split()
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
out, asked = b"", 0
while True:
    ready, _, _ = select.select([fd], [], [], 60)
    if not ready:
        os.kill(pid, 9)
        break
    try:
        data = os.read(fd, 4096)
    except OSError:
        break
    if not data:
        break
    out += data
    if out.endswith(b"? "):
        answer = answers[asked] if asked < len(answers) else "n"
        asked += 1
        os.write(fd, answer.encode() + b"\n")
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
with open("pty.status", "w") as result:
    result.write("%d %d\n" % (os.waitstatus_to_exitcode(status), asked))
PY
    read -r rc asked <pty.status
}

# The words of item-by-item outcomes that rm and shred do not have.
case_words() {
    # A FIFO, a socket and a device name what they are.
    mkfifo p
    python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("sock")'
    run p sock /dev/null
    expect_rc 1 "special operands"
    expect_line err "shredder: cannot shred 'p': it is a FIFO (only regular files hold data to overwrite)"
    expect_line err "shredder: cannot shred 'sock': it is a socket (only regular files hold data to overwrite)"
    expect_line err "shredder: cannot shred '/dev/null': it is a character device (only regular files hold data to overwrite)"
    expect_line err "shredder: left in place: 3 operands refused"
    # The top of a walk on a pseudo file system is refused, and says why.
    # A link to a directory named with a slash is the link, refused as such.
    mkdir real
    make_file real/in 10
    ln -s real lnk
    run -r lnk/
    expect_rc 1 "-r lnk/"
    expect_line err "shredder: cannot shred 'lnk/': it is a symbolic link (never followed; name the file it points to)"
    expect_line err "shredder: left in place: 1 operand refused"
    expect_there real/in
    run -r /proc
    expect_rc 1 "-r /proc"
    expect_line err "shredder: cannot shred '/proc': it is on a kernel pseudo file system"
    expect_line err "shredder: left in place: 1 operand refused"

    # With one job, every line in operand order, whoever prints it.
    mkdir -p t1 t2
    make_file t1/in 100
    ln t1/in t1.link
    make_file t2/in 100
    ln t2/in t2.link
    ln -s t1 sym
    run -j 1 -r missing1 t1 sym t2 missing2
    expect_rc 1 "-j 1 order"
    cat >expected <<'LINES'
shredder: cannot shred 'missing1': No such file or directory
shredder: skipping 't1/in': it has other hard links (--allow-hard-links shreds its data under every name)
shredder: cannot shred 'sym': it is a symbolic link (never followed; name the file it points to)
shredder: skipping 't2/in': it has other hard links (--allow-hard-links shreds its data under every name)
shredder: cannot shred 'missing2': No such file or directory
shredder: left in place: 2 files with other hard links (see --allow-hard-links), 1 operand refused, 2 directories kept (holding what stayed)
LINES
    cmp -s err expected || { diff expected err >&2; fail "the lines are out of operand order"; }

    # A failed last sync is no overwritten file.
    shim=${SHREDDER_SYNC_SHIM:-}
    if [ -n "$shim" ] && [ -f "$shim" ]; then
        make_file synced 100000
        LD_PRELOAD=$shim SHREDDER_FAIL_SYNC_AT=3 ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 \
            "$bin" -m dod3 --json synced >out 2>err
        rc=$?
        expect_rc 1 "a failed last sync"
        expect_line err "shredder: cannot shred 'synced': Input/output error (sync failed; the data may not have reached the device)"
        expect_no_text err "overwritten;"
        expect_there synced
        json_records out >/dev/null
        [ "$(json_field out operand synced passes_completed)" = 2 ] || fail "passes of the unfinished file"
        [ "$(json_field out operand synced bytes_overwritten)" = 300000 ] || fail "bytes of the unfinished file"
        # The same in a tree: told by the failure's stage, whatever its words.
        mkdir synced.d
        make_file synced.d/f 100000
        LD_PRELOAD=$shim SHREDDER_FAIL_SYNC_AT=2 ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 \
            "$bin" -j 1 -r -m dod3 synced.d >out 2>err
        rc=$?
        expect_rc 1 "a failed sync in a tree"
        expect_line err "shredder: cannot shred 'synced.d/f': Input/output error (sync failed; the data may not have reached the device)"
        expect_there synced.d/f
        # Every pass forced, the file removed, its directory's sync lost:
        # gone, and never "the emptied file stays".
        make_file unsynced 100000
        LD_PRELOAD=$shim SHREDDER_FAIL_SYNC_AT=4 ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 \
            "$bin" -m dod3 unsynced >out 2>err
        rc=$?
        expect_rc 1 "a failed sync of the directory"
        expect_line err "shredder: cannot sync the directory of 'unsynced': Input/output error (the file is removed, but its removal may not be durable)"
        expect_no_text err "emptied file stays"
        expect_no_text err "left in place"
        expect_gone unsynced
    fi

    # A busy mount point: "could not be removed (busy)", nothing "holding".
    mkdir -p busy
    if mount -t tmpfs shredder-test busy 2>/dev/null; then
        make_file busy/f 10
        run -r busy
        umount busy
        expect_rc 1 "a mount point"
        expect_line err "shredder: cannot remove directory 'busy': Device or resource busy"
        expect_line err "shredder: left in place: 1 directory could not be removed (busy)"
    fi

    # --verify never opens a FIFO: a writer waiting on it stays waiting.
    mkfifo vp
    sh -c 'exec 3>vp; echo opened' >writer.out &
    writer=$!
    run --verify vp
    expect_rc 1 "--verify on a FIFO"
    expect_line err "shredder: cannot examine 'vp': not a regular file"
    kill -0 "$writer" 2>/dev/null || fail "--verify opened the FIFO"
    exec 4<vp  # lets the writer go
    wait "$writer"
    exec 4<&-
    # Tabs, line ends and UTF-8 are text; random bytes are not.
    printf '1\t2\n3\t4\n' >tsv
    for n in $(seq 200); do printf 'привет, мир\n'; done >utf8
    head -c 4096 /dev/urandom >noise
    run --verify tsv utf8 noise
    expect_line out "'tsv': does not look overwritten"
    expect_line out "'utf8': does not look overwritten"
    expect_line out "'noise': looks overwritten"
}

# Signals and the standard streams.
case_streams() {
    # 0, 1 or 2 closed: -v lines are not lost to a descriptor the tool
    # opened itself, and a closed standard output is a write error.
    make_file a 100
    "$bin" -v a <&- >out 2>err
    rc=$?
    expect_rc 0 "stdin closed"
    expect_line out "shredded 'a'"
    make_file a 100
    "$bin" -v a 2>&- >out
    rc=$?
    expect_rc 0 "stderr closed"
    expect_line out "shredded 'a'"
    make_file a 100
    "$bin" -v a >&- 2>err
    rc=$?
    expect_rc 1 "stdout closed"
    expect_line err "shredder: write error: Bad file descriptor"
    expect_gone a
    make_file a 100
    "$bin" -v a <&- >&- 2>&-
    rc=$?
    expect_rc 1 "all three closed"
    expect_gone a

    # SIGPIPE: the reader takes one line, waits until the large file is
    # being overwritten and leaves; the tree has more lines than a pipe
    # holds, so the next one meets no reader before that file can end.
    make_slow_file big 1G
    mkdir tree
    (cd tree && seq -f 'a-name-long-enough-to-fill-a-pipe-soon-%05g' 3000 | xargs touch)
    { "$bin" -r -v -j 2 -m dod7 big tree 2>err; echo $? >status; } | {
        head -n 1 >out
        tries=0
        while [ -z "$(od -An -tx1 -N16 big | tr -d ' 0\n')" ] && [ "$tries" -lt 3000 ]; do
            tries=$((tries + 1))
            sleep 0.02
        done
    }
    rc=$(cat status)
    expect_rc 141 "SIGPIPE"
    expect_lines out 1
    expect_line err "shredder: interrupted: 'big' is left partly overwritten under its name"
    expect_no_text err "write error"
    [ "$(stat -c %s big)" -eq 1073741824 ] || fail "big was truncated"

    # SIGHUP during a DoD 7 pass: the same as SIGTERM.
    rm -rf tree big
    make_slow_file big 1G
    make_file after 1000
    "$bin" --json -m dod7 big after >out 2>err &
    pid=$!
    wait_for_overwrite big "$pid"
    kill -HUP "$pid"
    wait "$pid"
    rc=$?
    expect_rc 129 SIGHUP
    expect_line err "shredder: interrupted: 'big' is left partly overwritten under its name"
    expect_line err "shredder: interrupted: 1 operand not started"
    json_records out >/dev/null
    [ "$(json_field out operand big status)" = interrupted ] || fail "big not interrupted"
    [ "$(json_field out operand after status)" = not_started ] || fail "after started"
    expect_there after
}

# -j N is the most threads the tool has, shared between its operands.
case_threads() {
    # Long names, so that 4 KiB of -v lines is a few files.
    long=$(printf '%0200d' 0)
    for n in $(seq 100); do make_file "f$n.$long" 1100000; done
    # A pipe that holds 4 KiB stops the workers at their -v lines until it
    # is read, so they are all alive at once while the threads are counted.
    python3 - "$bin" <<'PY' || fail "more threads than -j 64"
import fcntl, os, subprocess, sys
r, w = os.pipe()
fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ
names = ["f%d.%s" % (n, "0" * 200) for n in range(1, 101)]
tool = subprocess.Popen([sys.argv[1], "-v", "-j", "64"] + names, stdout=w)
os.close(w)
most = 0
PF_IO_WORKER = 0x10
def count():
    # The kernel's io_uring workers are listed among a process's tasks, but
    # they are the kernel's, not threads the tool started; a new one has
    # the tool's name until it first runs, so it is told by its flags. A
    # thread that has ended may still be listed for a moment, dead or a
    # zombie, after the thread that took its place has started.
    try:
        tasks = os.listdir("/proc/%d/task" % tool.pid)
    except FileNotFoundError:
        return 0
    own = 0
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (tool.pid, task)) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            state, flags = fields[0], int(fields[6])
            own += not flags & PF_IO_WORKER and state not in ("Z", "X")
        except (OSError, IndexError, ValueError):
            pass
    return own
os.read(r, 1)  # a first file is done: the run is under way
for _ in range(200):
    most = max(most, count())
while os.read(r, 65536):
    pass
tool.wait()
assert tool.returncode == 0, tool.returncode
# ThreadSanitizer's runtime runs threads of its own in the process.
with open(sys.argv[1], "rb") as binary:
    runtime = 2 if b"__tsan_init" in binary.read() else 0
assert most <= 64 + runtime, most
assert most > 1, most
PY
    for n in $(seq 100); do expect_gone "f$n.$long"; done
    "$bin" --help >out
    expect_text out "use at most N threads in all"
}

# The help, both completions and the manual agree with the option table.
case_table() {
    docs=${SHREDDER_DOCS:-}
    dir=${SHREDDER_DOCS_DIR:-}
    [ -n "$docs" ] && [ -x "$docs" ] && [ -f "$dir/shredder.1" ] || skip "no generated documents"
    "$docs" --list >table || fail "no table"
    [ "$(wc -l <table)" -ge 18 ] || fail "a short table"
    "$bin" --help >help
    sed -n '/^\.SH OPTIONS/,/^\.SH OUTPUT/p' "$dir/shredder.1" | sed 's/\\-/-/g' >options
    while read -r long short other argument completion; do
        if [ "$long" != - ]; then
            expect_text help "--$long"
            expect_text "$dir/shredder.bash" "--$long"
            expect_text "$dir/_shredder" "--$long"
            expect_text options "--$long"
        fi
        for letter in $short $other; do
            [ "$letter" = - ] && continue
            grep -qE -- "^  (-., )?-$letter[ ,]" help || fail "--help lacks -$letter"
            grep -qE -- "^\.BR? (-., )?-$letter( |\$)|\" -$letter( |\$)" options ||
                fail "the manual lacks -$letter"
            grep -qE -- " -$letter( |'|\$)" "$dir/shredder.bash" || fail "bash lacks -$letter"
            grep -qE -- "[{,'()]-$letter[+,}\[]" "$dir/_shredder" || fail "zsh lacks -$letter"
        done
        [ "$completion" = method ] && ! grep -q "dod3" "$dir/_shredder" && fail "zsh lacks the methods"
        case $argument in
            -) ;;
            \[*\])
                optional=${argument#[}
                optional=${optional%]}
                expect_text help "--$long[=$optional]"
                expect_text options "--$long [=\\fI$optional" ;;
            *)
                [ "$long" = - ] && continue
                expect_text help "--$long=$argument"
                expect_text options "--$long =\\fI$argument" ;;
        esac
    done <table
    grep -q '@' "$dir/shredder.1" && fail "a placeholder in the manual"
    expect_text "$dir/shredder.1" '"libshred '
    # Bash completes after "--method=", "--jobs=" and "--passes=" as it
    # splits them: "--method" "=" "...".
    complete_words() {
        bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _shredder; echo "${COMPREPLY[*]}"' \
            complete "$dir/shredder.bash" "$@"
    }
    [ "$(complete_words shredder --method = d)" = "dod3 dod7" ] || fail "--method=d"
    [ "$(complete_words shredder --method =)" = "quick dod3 dod7 gutmann custom" ] || fail "--method="
    [ "$(complete_words shredder -m g)" = "gutmann" ] || fail "-m g"
    [ -z "$(complete_words shredder --jobs =)" ] || fail "--jobs= offers something"
    [ -z "$(complete_words shredder --passes = 1)" ] || fail "--passes=1 offers something"
    [ "$(complete_words shredder --me)" = "--method=" ] || fail "--me"
    [ "$(complete_words shredder --method=du)" = "" ] || fail "--method=du"
    [ "$(complete_words shredder --method=dod)" = "dod3 dod7" ] || fail "--method=dod unsplit"
    [ "$(complete_words shredder --interactive = o)" = "once" ] || fail "--interactive=o"
    # Names as _filedir gives them: one reply per name, spaces and all.
    touch "sp ace" "sp ice" ./-opt
    replies() {
        bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _shredder; printf "[%s]" "${COMPREPLY[@]}"' \
            complete "$dir/shredder.bash" "$@"
    }
    [ "$(replies shredder sp)" = "[sp ace][sp ice]" ] || fail "sp: $(replies shredder sp)"
    [ "$(replies shredder 'sp\ a')" = "[sp ace]" ] || fail "sp\\ a: $(replies shredder 'sp\ a')"
    [ "$(replies shredder "'sp a")" = "[sp ace]" ] || fail "'sp a"
    [ "$(replies shredder '"sp i')" = "[sp ice]" ] || fail '"sp i'
    [ "$(replies shredder --free-space = sp)" = "[]" ] || fail "--free-space offers files"
    # After "--" no options: names only.
    [ "$(replies shredder -- -)" = "[-opt]" ] || fail "options after --: $(replies shredder -- -)"
    [ "$(replies shredder -- -m sp)" = "[sp ace][sp ice]" ] || fail "-m after --"
}

# Operands that overlap, with -i answers and with mounts.
case_overlaps() {
    mkdir d
    make_file d/f 100
    make_file d/g 100
    printf 'n\ny\n' >answers
    run -ri d d/f <answers
    expect_rc 0 "-ri d d/f: no, then yes"
    expect_text err "shred directory 'd' and everything in it? "
    expect_text err "shred regular file 'd/f'? "
    expect_gone d/f
    expect_there d/g
    # The inner operand first: asked after the directory all the same.
    make_file d/f 100
    printf 'n\ny\n' >answers
    run -ri d/f d <answers
    expect_rc 0 "-ri d/f d"
    [ "$(grep -o 'shred [a-z ]*' err | head -n 1)" = "shred directory " ] || fail "d/f was asked first"
    expect_gone d/f
    printf 'y\n' >answers
    make_file d/f 100
    run -ri d d/f <answers
    expect_rc 0 "-ri d d/f: yes"
    expect_gone d
    [ "$(grep -c '? ' err)" -eq 1 ] || fail "d/f was asked although d covers it"
    # An operand inside a walked directory counts as done only when the walk
    # names it: moved away after the tool looked at it (while it asks about
    # the directory), it is told, and the exit status says so.
    mkdir -p d/sub
    make_file d/sub/f 100
    make_file d/g 100
    { i=0
      until grep -q "shred directory 'd'" err 2>/dev/null || [ "$i" -ge 600 ]; do
          sleep 0.1
          i=$((i + 1))
      done
      mv d/sub/f moved.f
      echo y
    } | "$bin" -ri --json d d/sub/f >out 2>err
    rc=$?
    expect_rc 1 "an operand moved out of the walked directory"
    expect_gone d
    expect_there moved.f
    expect_text err "shredder: cannot shred 'd/sub/f': No such file or directory"
    [ "$(json_field out operand d/sub/f status)" = failed ] || fail "the moved operand counted as done"
    rm -f moved.f
    # Named by the walk under any spelling of it: done, exit 0.
    mkdir -p d/sub
    make_file d/sub/f 100
    ln -s d d.link
    run -r --json d d.link/sub/f ./d//sub/
    expect_rc 0 "operands inside the walk, spelled otherwise"
    expect_gone d
    [ "$(json_field out operand d.link/sub/f skip)" = inside ] || fail "d.link/sub/f not covered"
    [ "$(json_field out operand ./d//sub/ skip)" = inside ] || fail "./d//sub/ not covered"
    rm -f d.link
    # An operand inside a walked directory but on another mount is its own.
    mkdir -p m/mnt
    make_file m/a 10
    if mount -t tmpfs shredder-test m/mnt 2>/dev/null; then
        make_file m/mnt/f 10
        run -r -v --json m m/mnt/f
        umount m/mnt
        expect_rc 1 "an operand on another mount inside a walk"
        json_records out >/dev/null
        [ "$(json_field out operand m/mnt/f status)" = shredded ] || fail "m/mnt/f was not shredded on its own"
        expect_gone m/a
    fi
    # -I answered no: still a summary record.
    for n in 1 2 3 4; do make_file "i$n" 10; done
    echo n >no
    run -I --json i1 i2 i3 i4 <no
    expect_rc 0 "-I no"
    json_records out >kinds
    [ "$(tail -n 1 kinds)" = summary ] || fail "no summary after -I no"
    [ "$(json_field out operand i1 skip)" = declined ] || fail "i1 not declined"
    for n in 1 2 3 4; do expect_there "i$n"; done
}

# A write-protected file, as rm asks about it.
case_protected() {
    setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null || skip "cannot drop to uid 65534"
    chmod 755 "$work"
    mkdir -m 777 wp
    as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    make_ro() { make_file "wp/$1" "${2:-100}"; chown 65534 "wp/$1"; chmod 444 "wp/$1"; }
    # Off a terminal, as rm: no question, gone.
    make_ro quiet
    as_nobody "$bin" wp/quiet </dev/null >out 2>err.raw
    rc=$?
    grep -v '^shredder: warning: ' err.raw >err
    expect_rc 0 "write-protected, no terminal"
    expect_empty err
    expect_gone wp/quiet
    # The table: answers on a terminal, and -f.
    while read -r answer options expected question; do
        make_ro f
        [ "$options" = - ] && options=
        # shellcheck disable=SC2086
        pty_run "$answer" setpriv --reuid=65534 --regid=65534 --clear-groups "$bin" $options wp/f
        expect_rc "$expected" "write-protected: $answer $options"
        if [ "$question" = asked ]; then
            [ "$asked" -eq 1 ] || fail "not asked: $answer $options"
            expect_text tty "shredder: shred write-protected regular file 'wp/f'? "
        else
            [ "$asked" -eq 0 ] || fail "asked with: $options"
        fi
        if [ "$answer" = y ] || [ "$options" = -f ]; then expect_gone wp/f; else expect_there wp/f; fi
        rm -f wp/f
    done <<'TABLE'
n - 0 asked
y - 0 asked
- -f 0 none
n -i 0 asked
TABLE
    # An empty one says so.
    make_ro e 0
    pty_run n setpriv --reuid=65534 --regid=65534 --clear-groups "$bin" wp/e
    expect_text tty "shred write-protected regular empty file 'wp/e'? "
    expect_there wp/e
    rm -f wp/e
    # Inside a tree, asked as the walk meets it: no leaves it (and the
    # directory holding it), yes shreds it.
    for answer in n y; do
        mkdir -m 777 wp/tree
        make_ro tree/in
        make_file wp/tree/plain 100
        chown 65534 wp/tree/plain wp/tree
        pty_run "$answer" setpriv --reuid=65534 --regid=65534 --clear-groups "$bin" -r wp/tree
        [ "$asked" -eq 1 ] || fail "not asked inside the tree: $answer"
        expect_text tty "shredder: shred write-protected regular file 'wp/tree/in'? "
        expect_gone wp/tree/plain
        if [ "$answer" = y ]; then
            expect_rc 0 "write-protected inside a tree: y"
            expect_gone wp/tree
        else
            expect_rc 1 "write-protected inside a tree: n"
            expect_there wp/tree/in
            expect_text tty "left in place: 1 write-protected file (not confirmed)"
            [ "$(stat -c %a wp/tree/in)" = 444 ] || fail "the declined file's mode changed"
        fi
        rm -rf wp/tree
    done
}

case_evidence() {
    "$bin" --free-space . a >out 2>err
    rc=$?
    expect_rc 2 "--free-space with an operand"
    [ "$(id -u)" -eq 0 ] || skip "a file system of its own needs root (mounting)"
    mkdir t
    mount -t tmpfs -o size=1m shredder-test t 2>/dev/null || skip "tmpfs mount failed"
    umount_later=t
    make_file t/f 1000
    "$bin" --require-in-place t/f >out 2>err
    rc=$?
    expect_rc 1 "--require-in-place on tmpfs"
    expect_gone t/f
    expect_line err "shredder: shredded 't/f', but its overwrite is not proven in place (unknown)"
    expect_text err "1 file's placement is unknown"
    # The kernel cannot tell whether tmpfs's memory is flash: said, not silent.
    expect_text err "shredder: warning: flash: unknown for 'tmpfs on shredder-test'"
    make_file t/kept 1000
    "$bin" --free-space t >out 2>err
    rc=$?
    expect_rc 0 "--free-space"
    expect_text err "of free space on 't' in 1 pass"
    [ "$(ls -A t)" = kept ] || fail "--free-space left something beside the kept file"
    "$bin" --json --free-space t >out 2>err
    rc=$?
    expect_rc 0 "--free-space --json"
    [ "$(json_field out free_space t status)" = done ] || fail "free_space record"
    [ "$(json_field out free_space t message)" = null ] || fail "free_space message"

    # Each class in the summary's words, on images of its own.
    loop_fs() {  # type, mkfs command, directory, mount options
        truncate -s 300M "$3.img" && $2 "$3.img" >/dev/null 2>&1 && mkdir "$3" &&
            mount -o "loop${4:+,$4}" -t "$1" "$3.img" "$3" 2>/dev/null || return 1
        umount_later="$3 $umount_later"
    }
    loop_fs ext4 "mkfs.ext4 -q -F" j data=journal || skip "no ext4 image could be mounted"
    # As uid 65534, who may not checkpoint the journal.
    chmod 755 "$work"
    chmod 1777 j
    make_file j/f 100000
    make_file j/g 100000
    chown 65534 j/f j/g
    nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    nobody "$bin" j/f >out 2>err
    rc=$?
    expect_rc 0 "data=journal without the checkpoint"
    expect_text err "keeps copies of 1 file's data, which no free-space wipe reaches"
    nobody "$bin" --require-in-place j/g >out 2>err
    rc=$?
    expect_rc 1 "--require-in-place on data=journal without the checkpoint"
    expect_line err "shredder: shredded 'j/g', but its overwrite is not proven in place (journaled)"
    mkdir j/lower j/upper j/work j/merged
    make_file j/lower/f 100000
    mount -t overlay -o "lowerdir=$work/j/lower,upperdir=$work/j/upper,workdir=$work/j/work" \
        overlay j/merged 2>/dev/null || skip "overlay mount failed"
    umount_later="j/merged $umount_later"
    "$bin" j/merged/f >out 2>err
    rc=$?
    expect_rc 0 "an overlay's lower file"
    expect_text err "1 file was copied up by the overlay at '$work/j/merged' before the passes"
    if command -v mkfs.xfs >/dev/null && loop_fs xfs "mkfs.xfs -q -f -m reflink=1" x; then
        make_file x/f 100000
        cp --reflink=always x/f x/copy
        "$bin" x/f >out 2>err
        rc=$?
        expect_rc 0 "a reflinked file"
        expect_text err "1 file was removed; its data stays referenced by another file"
        expect_no_text err "left in place"
    fi
    if command -v mkfs.btrfs >/dev/null && loop_fs btrfs "mkfs.btrfs -q -f" b; then
        mkdir b/nocow
        chattr +C b/nocow
        make_file b/nocow/f 100000
        "$bin" b/nocow/f >out 2>err
        rc=$?
        expect_rc 0 "a btrfs file without copy-on-write"
        expect_no_text err "copy-on-write"
        make_file b/cow 100000
        "$bin" b/cow >out 2>err
        expect_text err "copy-on-write"
    fi
}

# As rm and shred -f, for an unprivileged user: own files of mode 000 and
# 200, empty directories of mode 0 and 0100 named with -rf (one holding a
# file is kept, saying why), and a working directory of mode 0, whose
# ancestors are still told apart from an unrelated tree.
case_permissions() {
    setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null || skip "cannot drop to uid 65534"
    as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@" >out 2>err.raw; rc=$?; grep -v '^shredder: warning: ' err.raw >err; }
    chmod 755 "$work"
    mkdir p
    make_file p/m000 1000
    make_file p/m200 1000
    mkdir p/d0 p/d100 p/full p/w p/w/cwd p/other
    make_file p/full/f 10
    make_file p/other/f 10
    chown -R 65534 p
    chmod 000 p/m000
    chmod 200 p/m200
    as_nobody "$bin" p/m000 p/m200
    expect_rc 0 "own files of mode 000 and 200"
    expect_gone p/m000
    expect_gone p/m200
    chmod 0 p/d0 p/full
    chmod 0100 p/d100
    as_nobody "$bin" -rf p/d0 p/d100
    expect_rc 0 "empty directories of mode 0 and 0100"
    expect_gone p/d0
    expect_gone p/d100
    as_nobody "$bin" -rf p/full
    expect_rc 1 "a directory of mode 0 holding a file"
    expect_line err "shredder: cannot open directory 'p/full': Permission denied"
    chmod 700 p/full
    expect_there p/full/f
    cd p/w/cwd || fail "cannot enter p/w/cwd"
    chmod 0 "$work/p/w/cwd"
    as_nobody "$bin" -r "$work/p/w"
    expect_rc 1 "an ancestor of a working directory of mode 0"
    expect_line err "shredder: refusing to shred '$work/p/w': it holds the working directory"
    as_nobody "$bin" -r "$work/p/other"
    expect_rc 0 "an unrelated tree from a working directory of mode 0"
    expect_gone "$work/p/other"
    cd "$work" || exit 1
    chmod 755 p/w/cwd
    expect_there p/w/cwd
}

case_wipe() {
    # --free-space stopped by each stop signal gives its space back and dies
    # by the signal; killed, it leaves its directory, which the next run
    # removes, saying so; under a file size limit it fills the space with
    # more files, or fails saying what stayed free.
    [ "$(id -u)" -eq 0 ] || skip "a file system of its own needs root (mounting)"
    mkdir t
    mount -t tmpfs -o size=64m shredder-test t 2>/dev/null || skip "tmpfs mount failed"
    umount_later=t
    python3 - "$bin" t <<'EOF' >out 2>err || fail "the wipe's endings"
import glob, os, resource, signal, subprocess, sys, time
tool, fs = sys.argv[1], sys.argv[2]

def free():
    st = os.statvfs(fs)
    return st.f_bfree * st.f_frsize

def left():
    return glob.glob(os.path.join(fs, ".shred-free-*"))

def data_written():
    for name in glob.glob(os.path.join(fs, ".shred-free-*", "f*")):
        try:
            if os.path.getsize(name) > 0:
                return True
        except OSError:
            pass
    return False

def stopped_mid_wipe(process):
    # Bounded polling for the first file with data in it, the one wait with
    # no event to wait on; then the tool is held still while it is there.
    for _ in range(3000):
        assert process.poll() is None, "the wipe ended before it was stopped"
        if data_written():
            os.kill(process.pid, signal.SIGSTOP)
            if left():
                return
            os.kill(process.pid, signal.SIGCONT)
        time.sleep(0.01)
    raise AssertionError("no file of the wipe seen")

before = free()
for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGKILL):
    wipe = subprocess.Popen([tool, "-m", "gutmann", "--free-space", fs],
                            stderr=subprocess.PIPE, start_new_session=True)
    stopped_mid_wipe(wipe)
    os.kill(wipe.pid, stop)
    os.kill(wipe.pid, signal.SIGCONT)
    err = wipe.communicate()[1].decode()
    assert wipe.returncode == -stop, (stop, wipe.returncode, err)
    if stop == signal.SIGKILL:
        killed = left()
        assert len(killed) == 1 and free() < before, (killed, free(), before)
        again = subprocess.run([tool, "--free-space", fs], stderr=subprocess.PIPE)
        err = again.stderr.decode()
        assert again.returncode == 0, err
        assert ("shredder: removed '%s', left by a free-space wipe that was stopped: " %
                killed[0]) in err, err
        assert "given back" in err and "of free space on" in err, err
    else:
        assert err == ("shredder: interrupted: the free space of '%s' is left partly "
                       "overwritten; the wipe's files are removed\n" % fs), (stop, err)
    assert left() == [] and free() >= before - 65536, (stop, left(), free(), before)

def limited(size):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))
    return limit

# SIGXFSZ as the caller left it: its default, and ignored. ThreadSanitizer's
# runtime writes a file of its own before the tool's first line runs, which a
# limit of 0 with SIGXFSZ at its default kills.
with open(tool, "rb") as binary:
    sanitized = b"__tsan_init" in binary.read()
for ignored in (False, True):
    for size, status in ((8192, 0), (0, 1)):
        if sanitized and not ignored and size == 0:
            continue
        keep = signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignored else signal.SIG_DFL)
        wipe = subprocess.run([tool, "--free-space", fs], stderr=subprocess.PIPE,
                              preexec_fn=limited(size), restore_signals=False)
        signal.signal(signal.SIGXFSZ, keep)
        err = wipe.stderr.decode()
        assert wipe.returncode == status, (ignored, size, wipe.returncode, err)
        if status:
            assert err.startswith("shredder: cannot overwrite the free space of 't': File "
                                  "too large (0 B written; "), err
            assert err.endswith(" MiB free)\n"), err
        assert left() == [] and free() >= before - 65536, (size, left(), free(), before)
EOF
}

case "$case_name" in
    usage | files | directories | leftovers | names | jobs | json | verify | dryrun | force | \
        prompts | interrupt | output | terminal | storage | demo | words | streams | threads | \
        table | overlaps | protected | evidence | permissions | wipe | spellings | files0 | \
        records | tasks)
        "case_$case_name" ;;
    *) echo "unknown case: $case_name" >&2; exit 1 ;;
esac
echo "PASS ($case_name)"

#!/bin/sh
# End-to-end checks of the shredder tool on temporary trees.
# Usage: shredder_test.sh PATH-TO-SHREDDER CASE
# Cases: usage files directories jobs json verify interrupt progress demo.
# Exit 0 pass, 1 fail, 77 skipped.
set -u
bin=$1
case_name=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/shredder-test.XXXXXX") || exit 1
cleanup() { chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cd "$work" || exit 1

fail() {
    echo "FAIL ($case_name): $*" >&2
    for log in out err; do
        [ -s "$log" ] && { echo "--- $log:" >&2; cat "$log" >&2; }
    done
    exit 1
}

# run ARGS...: runs the tool with stdout in ./out and stderr in ./err, sets rc.
run() {
    "$bin" "$@" >out 2>err
    rc=$?
}

expect_rc() { [ "$rc" -eq "$1" ] || fail "exit status $rc, expected $1 (args: $2)"; }
expect_line() { grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"; }
expect_text() { grep -qF -- "$2" "$1" || fail "$1 lacks: $2"; }
expect_empty() { [ ! -s "$1" ] || fail "$1 is not empty"; }
expect_gone() { [ ! -e "$1" ] && [ ! -L "$1" ] || fail "$1 still exists"; }
expect_there() { [ -e "$1" ] || fail "$1 is gone"; }

# make_file NAME BYTES: a file of printable text.
make_file() {
    yes 'plain text line' | head -c "$2" >"$1"
}

# JSON check of one line: a flat object whose keys are strings and whose
# values are strings, integers, true, false or null, with valid escapes.
json_lines_valid() {
    awk '
    function fail_line() { bad = 1; exit 1 }
    function skip_string(   c) {
        if (substr(s, i, 1) != "\"") fail_line()
        i++
        while (i <= n) {
            c = substr(s, i, 1)
            if (c == "\"") { i++; return }
            if (c == "\\") {
                c = substr(s, i + 1, 1)
                if (c == "u") {
                    if (substr(s, i + 2, 4) !~ /^[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$/) fail_line()
                    i += 6
                } else if (index("\"\\/bfnrt", c) > 0) {
                    i += 2
                } else fail_line()
                continue
            }
            if (c < " ") fail_line()
            i++
        }
        fail_line()
    }
    function skip_value(   rest) {
        rest = substr(s, i)
        if (substr(rest, 1, 1) == "\"") { skip_string(); return }
        if (match(rest, /^-?[0-9]+/)) { i += RLENGTH; return }
        if (match(rest, /^(true|false|null)/)) { i += RLENGTH; return }
        fail_line()
    }
    {
        s = $0; n = length(s); i = 1
        if (substr(s, 1, 1) != "{") fail_line()
        i = 2
        for (;;) {
            skip_string()
            if (substr(s, i, 1) != ":") fail_line()
            i++
            skip_value()
            c = substr(s, i, 1)
            if (c == ",") { i++; continue }
            if (c == "}" && i == n) break
            fail_line()
        }
        lines++
    }
    END { if (bad || lines == 0) exit 1 }' "$1"
}

case_usage() {
    make_file keep.txt 5000
    cp keep.txt keep.orig
    # expect_usage MESSAGE ARGS...: exit 2 with MESSAGE, keep.txt untouched.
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
    expect_usage "shredder: invalid pass count 'x3'" --passes=x3 keep.txt
    expect_usage "shredder: invalid pass count ''" -n "" keep.txt
    expect_usage "--passes goes only with the custom method" -m gutmann -n 3 keep.txt
    expect_usage "the custom method needs a pass count" --method custom keep.txt
    expect_usage "shredder: invalid job count '0'" -j 0 keep.txt
    expect_usage "shredder: invalid job count '129'" --jobs 129 keep.txt
    expect_usage "shredder: unrecognized option '--bogus'" --bogus keep.txt
    expect_usage "shredder: invalid option -- 'z'" -z keep.txt
    expect_usage "shredder: option requires an argument -- 'm'" keep.txt -m
    expect_usage "exclude each other" -q -v keep.txt
    expect_usage "--demo takes no paths" --demo keep.txt

    run --help
    expect_rc 0 --help
    expect_text out "Usage: shredder [OPTION]... PATH..."
    run --version
    expect_rc 0 --version
    grep -qE '^shredder \(libshred\) [0-9]+\.[0-9]+\.[0-9]+$' out || fail "version line"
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
    grep -qx 'b.txt: shredded (1 file, 210000 bytes overwritten, 3 passes, [0-9]* ms)' out ||
        fail "verbose line"

    make_file c.txt 10
    run c.txt missing
    expect_rc 1 "c.txt missing"
    expect_gone c.txt
    expect_line err "shredder: missing: File not found or cannot stat: missing (No such file or directory)"

    make_file target.txt 100
    cp target.txt target.orig
    ln -s target.txt link
    run link
    expect_rc 1 link
    expect_there link
    cmp -s target.txt target.orig || fail "link target changed"
    expect_text err "shredder: link: Safety violation: refusing to shred symlink directly: link"
}

case_directories() {
    mkdir -p d/sub/deeper
    make_file d/one 1000
    make_file d/sub/two 65537
    make_file d/sub/deeper/.hidden 5
    : >d/sub/empty
    run d
    expect_rc 1 "d without -r"
    expect_line err "shredder: d: is a directory (use -r to shred directories)"
    [ -s d/one ] && [ -s d/sub/two ] && [ -s d/sub/deeper/.hidden ] || fail "d was touched"

    run -r -v d
    expect_rc 0 "-r d"
    expect_gone d
    grep -qx 'd: shredded (4 files, 66542 bytes overwritten, 4 passes, [0-9]* ms)' out ||
        fail "directory verbose line"
}

case_jobs() {
    for name in f1 f2 f3 f4 f5; do make_file "$name" 200000; done
    mkdir -p t1/x t2
    make_file t1/a 1000
    make_file t1/x/b 300000
    make_file t2/c 2
    run -j 3 -r -v f1 t1 f2 f3 missing f4 t2 f5
    expect_rc 1 "-j 3"
    for name in f1 f2 f3 f4 f5 t1 t2; do
        expect_gone "$name"
        [ "$(grep -c "^$name: shredded " out)" -eq 1 ] || fail "one line for $name"
    done
    # Its message, or a plain failure line when another path ran meanwhile.
    grep -qx -e 'shredder: missing: failed' \
        -e 'shredder: missing: File not found or cannot stat: missing (No such file or directory)' \
        err || fail "failure line for missing"
    [ "$(wc -l <out)" -eq 7 ] || fail "seven verbose lines"
}

case_json() {
    q='q"uote'
    b='back\slash'
    t=$(printf 'tab\tname')
    make_file "$q" 1000
    make_file "$b" 70000
    make_file "$t" 3
    : >empty
    run --json -m dod3 -j 2 "$q" "$b" "$t" empty missing
    expect_rc 1 --json
    json_lines_valid out || fail "output is not one JSON object per line"
    [ "$(wc -l <out)" -eq 5 ] || fail "five JSON lines"
    # field PATH-LITERAL: the JSON line of that path.
    line_of() { grep -F "{\"path\":$1," out; }
    for pair in "\"q\\\"uote\" 3000" "\"back\\\\slash\" 210000" "\"tab\\tname\" 9" "\"empty\" 0"; do
        literal=${pair% *}
        bytes=${pair##* }
        line=$(line_of "$literal") || fail "no line for $literal"
        for field in '"type":"file"' '"status":"shredded"' '"method":"DOD 5220.22-M (3-pass)"' \
            '"passes":3' '"files_shredded":1' "\"bytes_overwritten\":$bytes" \
            '"passes_completed":3'; do
            case $line in *"$field"*) ;; *) fail "$literal lacks $field: $line" ;; esac
        done
    done
    line=$(line_of '"missing"') || fail "no line for missing"
    case $line in *'"status":"failed"'*'"error":"'*) ;; *) fail "missing: $line" ;; esac

    # A custom count reaches every file, also in a directory.
    mkdir -p d/s
    make_file d/a 1000
    make_file d/s/b 70000
    : >d/s/c
    make_file f 4096
    run --json -r -n 5 d f
    expect_rc 0 "-n 5"
    json_lines_valid out || fail "custom output is not JSON"
    expect_gone d
    expect_gone f
    expect_text out '{"path":"d","type":"directory","status":"shredded","method":"Custom","passes":5,"files_shredded":3,"bytes_overwritten":355000,"passes_completed":15,'
    expect_text out '{"path":"f","type":"file","status":"shredded","method":"Custom","passes":5,"files_shredded":1,"bytes_overwritten":20480,"passes_completed":5,'
}

case_verify() {
    make_file text.txt 8000
    head -c 8000 /dev/urandom >random.bin
    : >empty
    mkdir dir
    mkfifo fifo
    cksum text.txt random.bin >sums
    run --verify random.bin empty
    expect_rc 0 "--verify overwritten"
    expect_line out "random.bin: looks overwritten"
    expect_line out "empty: looks overwritten"
    expect_empty err

    run --verify text.txt dir fifo missing random.bin
    expect_rc 1 "--verify mixed"
    expect_line out "text.txt: does not look overwritten"
    expect_line out "random.bin: looks overwritten"
    expect_line err "shredder: dir: not a regular file; cannot be examined"
    expect_line err "shredder: fifo: not a regular file; cannot be examined"
    expect_line err "shredder: missing: cannot be examined: No such file or directory"

    run --verify --json text.txt dir
    expect_rc 1 "--verify --json"
    json_lines_valid out || fail "verify output is not JSON"
    expect_line out '{"path":"text.txt","examined":true,"looks_overwritten":false}'
    expect_line out '{"path":"dir","examined":false,"error":"not a regular file; cannot be examined"}'

    cksum text.txt random.bin | cmp -s - sums || fail "--verify changed a file"
    [ -d dir ] && [ -p fifo ] && [ -e empty ] || fail "--verify changed the tree"
}

# wait_for_overwrite FILE PID: returns once FILE's first bytes are no longer
# zero, that is once the first chunk has been written and reported.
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
    # Sparse files: large enough that 35 passes cannot end before the stop.
    truncate -s 1G big
    make_file after 1000
    cp after after.orig
    "$bin" -m gutmann big after >out 2>err &
    pid=$!
    wait_for_overwrite big "$pid"
    kill -INT "$pid"
    wait "$pid"
    rc=$?
    expect_rc 130 SIGINT
    expect_there big
    [ "$(stat -c %s big)" -eq 1073741824 ] || fail "big was truncated"
    expect_line err "shredder: big: interrupted; left partly overwritten under its own name"
    expect_line err "shredder: interrupted; 1 path not started"
    cmp -s after after.orig || fail "after was touched"
    rm -f big

    mkdir tree
    truncate -s 1G tree/big
    "$bin" -r -m gutmann --json tree after >out 2>err &
    pid=$!
    wait_for_overwrite tree/big "$pid"
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    expect_rc 143 SIGTERM
    expect_there tree/big
    expect_line err "shredder: tree: interrupted after 0 files; the rest left in place, one file partly overwritten under its own name"
    expect_text out '"status":"interrupted"'
    expect_text out '"partly_overwritten":true'
    expect_line out '{"path":"after","status":"not_started"}'
    json_lines_valid out || fail "interrupted output is not JSON"
    cmp -s after after.orig || fail "after was touched"
}

case_progress() {
    if ! script -qec true /dev/null >/dev/null 2>&1; then
        echo "SKIP: script(1) cannot open a pseudo-terminal" >&2
        exit 77
    fi
    make_file p1 100
    make_file p2 300000
    mkdir pd
    make_file pd/x 5000
    script -qec "exec '$bin' -r -m dod3 -j 2 p1 p2 pd" /dev/null >out 2>err
    rc=$?
    expect_rc 0 "under a terminal"
    expect_gone p1
    expect_gone p2
    expect_gone pd
    tr '\r' '\n' <out >lines
    for entry in '\[1/3\] p1 ' '\[2/3\] p2 ' '\[3/3\] pd '; do
        grep -q "$entry *[0-9]*% .* left" lines || fail "no progress line for $entry"
    done
    grep -q "$(printf '\033')\[K" lines || fail "the line is not redrawn in place"

    make_file q1 100
    script -qec "exec '$bin' -q q1" /dev/null >out 2>err
    rc=$?
    expect_rc 0 "-q under a terminal"
    grep -q '%' out && fail "-q drew a progress line"

    make_file q2 100
    run q2  # stderr is a file: no progress line
    expect_rc 0 "no terminal"
    expect_empty err
}

case_demo() {
    TMPDIR=$work "$bin" --demo >out 2>err
    rc=$?
    expect_rc 0 --demo
    expect_text out "Before: sample/notes.txt looks like plain text."
    grep -q '/secret.txt: shredded (1 file, 6000 bytes overwritten, 3 passes' out ||
        fail "demo file line"
    grep -q '/sample: shredded (5 files, ' out || fail "demo directory line"
    expect_text out '{"files_shredded":1,'
    expect_text out "Nothing is left"
    [ -z "$(ls -A "$work" | grep shredder-demo)" ] || fail "demo left its directory"
}

case "$case_name" in
    usage | files | directories | jobs | json | verify | interrupt | progress | demo)
        "case_$case_name" ;;
    *) echo "unknown case: $case_name" >&2; exit 1 ;;
esac
echo "PASS ($case_name)"

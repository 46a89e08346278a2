#!/bin/bash
# SPDX-License-Identifier: MIT
# bench/run.sh - libshred beside the machine's own limits and beside its peers.
#
# Builds a Release library, the tool and the benchmark programs (in
# build/release), then times every workload in alternating runs (A B C ...
# C B A ...), a fresh victim made and synced before each run and not timed,
# and prints markdown tables of medians, MB/s and ratios, and the targets as
# ratios from the same run. Uses hyperfine where it is installed (one run per
# invocation, so that the alternation stays ours), else its own loop; peak
# memory comes from /usr/bin/time -v (Debian package "time") where present.
# Installs nothing.
#
# Usage: bench/run.sh [--quick] [--runs N] [--dir DIR] [--only LIST] [--no-hyperfine]
#   --quick         tiny sizes, 2 runs, short microbenchmarks: a smoke run
#                   that checks that every line works; targets not judged
#   --runs N        counted runs per line (default 5)
#   --dir DIR       where victims are made (default build/release/bench-scratch;
#                   must be on the disk to be measured, not tmpfs)
#   --only LIST     comma-separated groups: big,small,tree,bigtree,operands,
#                   pacing,freespace,jobs,micro,syscalls
#   --no-hyperfine  time with the script's own loop even if hyperfine exists
# Environment: SHRED_BENCH_BUILD_DIR (default build/release), SHRED_BENCH_JOBS
# (build parallelism). Exit status 0 when every line ran, 1 otherwise.
set -u
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=${SHRED_BENCH_BUILD_DIR:-$root/build/release}
quick=0
runs=""
scratch_root=""
only="big,small,tree,bigtree,operands,pacing,freespace,jobs,micro,syscalls"
use_hyperfine=1

while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=1 ;;
        --runs) runs=${2:?--runs needs a number}; shift ;;
        --dir) scratch_root=${2:?--dir needs a directory}; shift ;;
        --only) only=${2:?--only needs a list}; shift ;;
        --no-hyperfine) use_hyperfine=0 ;;
        -h | --help) sed -n '3,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "bench: unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done

MiB=$((1024 * 1024))
# Thread counts of the curves for one large file and for a tree.
thread_curve="1 2 4 8 15"
if [ "$quick" -eq 1 ]; then
    big=$((4 * MiB)) small=$((1 * MiB))
    tree_dirs=20 tree_files=10 tree_size=4096 empty_files=200 loop_mib=256
    bigtree_dirs=10 bigtree_files=100 operand_files=200 freespace_mib=64
    job_count=8 job_size=$((1 * MiB))
    runs=${runs:-2}
    micro_flags=(--benchmark_min_time=0.01)
    case ",$only," in *,syscalls,*) only=${only/syscalls/} ;; esac
else
    big=$((1024 * MiB)) small=$((64 * MiB))
    tree_dirs=100 tree_files=100 tree_size=4096 empty_files=20000 loop_mib=2048
    bigtree_dirs=2000 bigtree_files=100 operand_files=5000 freespace_mib=512
    job_count=8 job_size=$((128 * MiB))
    runs=${runs:-5}
    micro_flags=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true
        --benchmark_enable_random_interleaving=true)
fi
case "$runs" in '' | *[!0-9]* | 0) echo "bench: --runs needs a positive number" >&2; exit 2 ;; esac

wants() { case ",$only," in *,"$1",*) return 0 ;; esac; return 1; }
say() { echo "bench: $*" >&2; }
failures=0

# ---------------------------------------------------------------------------
# Build

mkdir -p "$build" || exit 1
# A quick run keeps its own log and report, so that a smoke run started
# meanwhile (scripts/check.sh) never clobbers a full run's.
mode_name=run
[ "$quick" -eq 1 ] && mode_name=quick
log=$build/bench-$mode_name.log
report=$build/bench-$mode_name-report.md
: >"$log"
jobs=${SHRED_BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 6 ] && jobs=6
say "building the Release library, tool and benchmarks in $build (log: $log)"
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSHRED_BUILD_BENCH=ON \
        -DSHRED_BUILD_TESTS=OFF >>"$log" 2>&1 ||
    ! cmake --build "$build" -j "$jobs" >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    say "build failed"
    exit 1
fi
bench_bin=$build/bench/shred_bench
baseline_bin=$build/bench/shred_baseline
micro_bin=$build/bench/shred_micro
shredder_bin=$build/tools/shredder

# ---------------------------------------------------------------------------
# Where the victims go

scratch_root=${scratch_root:-$build/bench-scratch}
mkdir -p "$scratch_root" || exit 1
work=$(mktemp -d "$scratch_root/run.XXXXXX") || exit 1
trap 'teardown_loop; rm -rf "$work"' EXIT
trap 'say "stopped by a signal"; exit 130' INT TERM HUP
# The file system's type as the kernel names it (ext4, xfs, btrfs, tmpfs);
# stat -f knows only the magic number, which ext2, ext3 and ext4 share.
fstype=$(findmnt -no FSTYPE -T "$work" 2>/dev/null | head -n 1)
[ -n "$fstype" ] || fstype=$(stat -f -c %T "$work" 2>/dev/null || echo unknown)
case "$fstype" in
    tmpfs | ramfs)
        say "WARNING: $work is on $fstype: the figures measure memory, not a disk (use --dir)" ;;
esac

available_kib() { df -Pk "$work" | awk 'NR == 2 { print $4 }'; }
# Largest file set alive at once, plus room for the file system's own needs.
need_kib=$(((big > job_count * job_size ? big : job_count * job_size) / 1024 + 256 * 1024))
if [ "$(available_kib)" -lt "$need_kib" ]; then
    while [ "$(available_kib)" -lt "$need_kib" ] && [ "$big" -gt $((16 * MiB)) ]; do
        big=$((big / 2)) job_size=$((job_size / 2))
        [ "$small" -gt "$big" ] && small=$big
        need_kib=$(((big > job_count * job_size ? big : job_count * job_size) / 1024 + 64 * 1024))
    done
    if [ "$(available_kib)" -lt "$need_kib" ]; then
        say "only $(available_kib) KiB free in $work: skipping the file and job workloads"
        only=${only//big/} only=${only//small/} only=${only//jobs/}
    else
        say "only $(available_kib) KiB free in $work: scaled down to files of $((big / MiB)) MiB"
    fi
fi

timer="own loop (bash \$EPOCHREALTIME)"
if [ "$use_hyperfine" -eq 1 ] && command -v hyperfine >/dev/null 2>&1; then
    timer="hyperfine $(hyperfine --version | awk '{ print $2 }'), one run per invocation"
else
    use_hyperfine=0
fi
time_bin=""
if [ -x /usr/bin/time ] && /usr/bin/time -v true >/dev/null 2>&1; then
    time_bin=/usr/bin/time
else
    say "/usr/bin/time missing (Debian package \"time\"): peak memory is not measured"
fi
have_shred=1
command -v shred >/dev/null 2>&1 || { have_shred=0; say "coreutils shred missing: its lines are skipped"; }

sync_disk() {
    sync -f "$work" 2>/dev/null || sync
    [ -n "$loop_dir" ] && sync -f "$loop_dir" 2>/dev/null
    return 0
}

# A loop-mounted ext4 image beside the host disk, attached with direct I/O
# so that the image's writes are not cached twice. Needs root and a loop
# device; without them its lines are skipped with a message.
loop_dir="" loop_device=""
setup_loop() {  # [MIB]: the image's size (default $loop_mib)
    if [ "$(id -u)" -ne 0 ]; then
        say "not root: the loop-mounted ext4 image's lines are skipped"
        return 1
    fi
    if ! command -v losetup >/dev/null 2>&1; then
        say "losetup missing (package mount): the loop-mounted ext4 image's lines are skipped"
        return 1
    fi
    truncate -s "${1:-$loop_mib}M" "$work/ext4.img" &&
        mkfs.ext4 -q -F "$work/ext4.img" >>"$log" 2>&1 &&
        loop_device=$(losetup --direct-io=on -f --show "$work/ext4.img" 2>>"$log") &&
        mkdir -p "$work/loop" && mount "$loop_device" "$work/loop" 2>>"$log" || {
        say "no loop device or ext4 here: the loop image's lines are skipped"
        [ -n "$loop_device" ] && losetup -d "$loop_device"
        loop_device=""
        rm -f "$work/ext4.img"
        return 1
    }
    loop_dir=$work/loop
}
teardown_loop() {
    [ -n "$loop_dir" ] && umount "$loop_dir" 2>/dev/null
    [ -n "$loop_device" ] && losetup -d "$loop_device" 2>/dev/null
    loop_dir="" loop_device=""
    rm -f "$work/ext4.img"
}

# ---------------------------------------------------------------------------
# Lines: a label, a victim, a command, the bytes it writes, a check after it

declare -A LABEL VICTIM COMMAND BYTES CHECK TIMES MEM CPU FAILED
lines=()
job_paths=()

# define ID VICTIM CHECK BYTES LABEL COMMAND...
#   VICTIM: file (one file at @F@), tree (@D@), files (the job set, @FILES@),
#           looptree (the tree on the loop-mounted image, @L@), empties (a
#           directory of empty files, @E@), bigtree (the large tree, @T@),
#           operands (one directory of small files, @O@, and their names
#           in a NUL-separated list, @OL@), loopfree (the loop-mounted
#           image's free space, its mount point @LD@), none
#   CHECK:  gone (victim must be gone; for loopfree, nothing left on the
#           image but lost+found), kept (victim stays, removed untimed),
#           nofiles (no regular file left in the tree or operands' directory)
define() {
    local id=$1 victim=$2 check=$3 bytes=$4 label=$5
    shift 5
    local command
    command=$(printf '%q ' "$@")
    LABEL[$id]=$label VICTIM[$id]=$victim CHECK[$id]=$check BYTES[$id]=$bytes
    COMMAND[$id]=$command TIMES[$id]="" MEM[$id]="" CPU[$id]="" FAILED[$id]=""
    lines+=("$id")
}

make_victim() {  # ID
    case "${VICTIM[$1]}" in
        file) "$baseline_bin" mkfiles "$size" "$work/victim" ;;
        tree) "$baseline_bin" mktree "$work/tree" "$tree_dirs" "$tree_files" "$tree_size" ;;
        files) "$baseline_bin" mkfiles "$job_size" "${job_paths[@]}" ;;
        looptree) "$baseline_bin" mktree "$loop_dir/tree" "$tree_dirs" "$tree_files" "$tree_size" ;;
        empties) "$baseline_bin" mktree "$work/empties" 1 "$empty_files" 0 ;;
        bigtree) "$baseline_bin" mktree "$work/bigtree" "$bigtree_dirs" "$bigtree_files" "$tree_size" ;;
        operands)
            "$baseline_bin" mktree "$work/ops" 1 "$operand_files" "$tree_size" &&
                find "$work/ops" -type f -print0 >"$work/ops.list" ;;
        loopfree | none) true ;;
    esac
}

clear_victims() {
    rm -rf "$work/victim" "$work/tree" "$work"/job* "$work/empties" "$work/bigtree" \
        "$work/ops" "$work/ops.list"
    [ -n "$loop_dir" ] && rm -rf "$loop_dir/tree"
    return 0
}

check_after() {  # ID: did the line do what it claims?
    case "${CHECK[$1]}" in
        gone)
            case "${VICTIM[$1]}" in
                file) [ ! -e "$work/victim" ] ;;
                tree) [ ! -e "$work/tree" ] ;;
                looptree) [ ! -e "$loop_dir/tree" ] ;;
                empties) [ ! -e "$work/empties" ] ;;
                bigtree) [ ! -e "$work/bigtree" ] ;;
                operands) [ ! -e "$work/ops" ] ;;
                files) ! ls "$work"/job* >/dev/null 2>&1 ;;
                loopfree) [ -z "$(find "$loop_dir" -mindepth 1 -maxdepth 1 ! -name lost+found |
                    head -n 1)" ] ;;
                *) true ;;
            esac ;;
        nofiles)
            local where=$work/tree
            [ "${VICTIM[$1]}" = operands ] && where=$work/ops
            [ -z "$(find "$where" -type f 2>/dev/null | head -n 1)" ] ;;
        *) true ;;
    esac
}

substitute() {  # ID: the command with its victim's paths in place
    local command=${COMMAND[$1]}
    command=${command//@F@/$(printf '%q' "$work/victim")}
    command=${command//@D@/$(printf '%q' "$work/tree")}
    command=${command//@FILES@/$(printf '%q ' "${job_paths[@]}")}
    command=${command//@MEM@/$(printf '%q' "$work/mem")}
    command=${command//@L@/$(printf '%q' "$loop_dir/tree")}
    command=${command//@E@/$(printf '%q' "$work/empties")}
    command=${command//@T@/$(printf '%q' "$work/bigtree")}
    command=${command//@OL@/$(printf '%q' "$work/ops.list")}
    command=${command//@O@/$(printf '%q' "$work/ops")}
    command=${command//@LD@/$(printf '%q' "$loop_dir")}
    printf '%s' "$command"
}

# Runs the command once; prints the elapsed seconds, or fails.
time_once() {  # COMMAND
    if [ "$use_hyperfine" -eq 1 ]; then
        hyperfine -N --runs 1 --style none --output inherit --export-json "$work/hyperfine.json" "$1" \
            >/dev/null 2>>"$log" || return 1
        sed -n 's/^ *"mean": *\([0-9.eE+-]*\),*$/\1/p' "$work/hyperfine.json" | head -n 1
    else
        local start=$EPOCHREALTIME
        eval "$1" >/dev/null 2>>"$log" || return 1
        local end=$EPOCHREALTIME
        awk -v us=$((${end/./} - ${start/./})) 'BEGIN { printf "%.6f\n", us / 1e6 }'
    fi
}

run_line() {  # ID ROUND
    local id=$1 elapsed
    [ -n "${FAILED[$id]}" ] && return
    clear_victims
    if ! make_victim "$id" >>"$log" 2>&1; then
        FAILED[$id]="could not make the victim"
        return
    fi
    sync_disk
    local command
    command=$(substitute "$id")
    echo "run $2: $id: $command" >>"$log"
    if ! elapsed=$(time_once "$command"); then
        FAILED[$id]="failed (see $log)"
    elif ! check_after "$id"; then
        FAILED[$id]="left its victim behind"
    else
        TIMES[$id]+=" $elapsed"
        if [ -s "$work/mem" ]; then
            MEM[$id]+=" $(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/mem")"
            CPU[$id]+=" $(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 }
                END { printf "%.3f", u + s }' "$work/mem")"
        fi
    fi
    rm -f "$work/mem"
    [ -n "${FAILED[$id]}" ] && { failures=$((failures + 1)); say "$id: ${FAILED[$id]}"; }
    clear_victims
}

# Alternating rounds over the given lines, every second round in the
# reverse order: each run adds to what the device still works off (the
# discards of the files removed before it), so a line that always ran
# after another would always meet more of it; reversed rounds cancel that
# drift between neighbours.
run_rounds() {  # ROUNDS ID...
    local rounds=$1 round id k
    shift
    local ids=("$@")
    for ((round = 1; round <= rounds; round++)); do
        say "  round $round/$rounds"
        if ((round % 2 == 1)); then
            for id in "${ids[@]}"; do run_line "$id" "$round"; done
        else
            for ((k = ${#ids[@]} - 1; k >= 0; k--)); do run_line "${ids[k]}" "$round"; done
        fi
    done
}

median() {  # numbers...: the median (mean of the middle two for an even count)
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR == 0) exit 1; m = int((NR + 1) / 2)
              printf "%.6f\n", (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2 }'
}
med() {  # ID: median seconds, or empty when the line has no time
    [ -n "${TIMES[$1]:-}" ] || return 0
    # shellcheck disable=SC2086
    median ${TIMES[$1]}
}
# The median of the ratios of A's runs to B's, run by run: for two lines
# run side by side in every round, each ratio compares runs a moment apart,
# so that the device's drift over the whole run cancels. The ratio of the
# medians where the two have not the same number of runs.
paired() {  # A B
    # shellcheck disable=SC2206
    local first=(${TIMES[$1]:-}) second=(${TIMES[$2]:-}) ratios=() k
    [ "${#first[@]}" -gt 0 ] && [ "${#second[@]}" -gt 0 ] || return 0
    if [ "${#first[@]}" -ne "${#second[@]}" ]; then
        awk -v a="$(median "${first[@]}")" -v b="$(median "${second[@]}")" \
            'BEGIN { printf "%.6f\n", a / b }'
        return 0
    fi
    for ((k = 0; k < ${#first[@]}; k++)); do
        ratios+=("$(awk -v a="${first[k]}" -v b="${second[k]}" 'BEGIN { printf "%.6f", a / b }')")
    done
    median "${ratios[@]}"
}
spread() {  # ID
    # shellcheck disable=SC2086
    [ -n "${TIMES[$1]:-}" ] && printf '%s\n' ${TIMES[$1]} | sort -g |
        awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.3f–%.3f", lo, hi }'
}
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

human_size() {  # bytes
    if [ $(($1 % (1024 * MiB))) -eq 0 ]; then echo "$(($1 / 1024 / MiB)) GiB"
    elif [ $(($1 % MiB)) -eq 0 ]; then echo "$(($1 / MiB)) MiB"
    else echo "$(($1 / 1024)) KiB"; fi
}

# Table of a group: median, MB/s (10^6 bytes written per second), ratio to
# the reference line, spread of the counted runs.
print_group() {  # TITLE REFERENCE REFERENCE_NAME RATE_UNIT ID...
    local title=$1 reference=$2 reference_name=$3 unit=$4 id m ref
    shift 4
    ref=$(med "$reference")
    echo
    echo "### $title"
    echo
    echo "| line | median s | $unit | × $reference_name | runs (min–max s) |"
    echo "|---|---:|---:|---:|---|"
    for id in "$@"; do
        if [ -n "${FAILED[$id]}" ]; then
            echo "| ${LABEL[$id]} | ${FAILED[$id]} | | | |"
            continue
        fi
        m=$(med "$id")
        [ -n "$m" ] || continue
        local rate ratio=""
        if [ "$unit" = "files/s" ]; then
            rate=$(calc "${BYTES[$id]} / $m" 0)
        else
            rate=$(calc "${BYTES[$id]} / $m / 1e6" 0)
        fi
        [ -n "$ref" ] && ratio=$(calc "$m / $ref")
        echo "| ${LABEL[$id]} | $(calc "$m" 3) | $rate | $ratio | $(spread "$id") |"
    done
}

target_rows=()
# target TEXT MEASURED LIMIT: MEASURED is an awk expression of medians.
target() {
    local text=$1 measured=$2 limit=$3 verdict value
    value=$(calc "$measured")
    if [ "$quick" -eq 1 ]; then
        verdict="quick run: not judged"
    elif awk "BEGIN { exit !(($measured) <= ($limit)) }"; then
        verdict="met"
    else
        verdict="**not met**"
    fi
    target_rows+=("| $text | $value | $(calc "$limit") | $verdict |")
}
known() {  # VALUE...: true when none is empty
    local value
    for value in "$@"; do [ -n "$value" ] || return 1; done
}

# ---------------------------------------------------------------------------
# Workloads

file_group() {  # NAME SIZE
    local name=$1
    size=$2
    local blocks=$((size / 65536)) gutmann=0 rounds=$runs
    # The small file's lines last a tenth of a second, where a few
    # milliseconds of noise weigh: twice the runs there.
    [ "$name" = small ] && gutmann=1 && [ "$quick" -eq 0 ] && rounds=$((2 * runs))
    lines=()
    define "${name}_lib_quick" file gone "$size" "shred_file, Quick (1 random pass)" \
        "$bench_bin" file @F@ quick
    define "${name}_lib_zero" file gone "$size" "shred_file_internal, Custom 1 pass (0x00)" \
        "$bench_bin" file @F@ zero
    define "${name}_lib_dod3" file gone $((3 * size)) "shred_file, DoD 3-pass" \
        "$bench_bin" file @F@ dod3
    if [ "$name" = big ]; then
        local threads
        for threads in $thread_curve; do
            define "${name}_path_quick_t$threads" file gone "$size" \
                "shred_path, Quick, $threads thread$([ "$threads" -gt 1 ] && echo s)" \
                "$bench_bin" path @F@ quick "$threads"
        done
        define "${name}_path_dod3_t4" file gone $((3 * size)) "shred_path, DoD 3-pass, 4 threads" \
            "$bench_bin" path @F@ dod3 4
        define "${name}_path_dod3_t1" file gone $((3 * size)) "shred_path, DoD 3-pass, 1 thread" \
            "$bench_bin" path @F@ dod3 1
        if [ -n "$time_bin" ]; then
            define "${name}_mem_t1" file gone "$size" "shred_path, Quick, 1 thread (peak memory)" \
                "$time_bin" -v -o @MEM@ "$bench_bin" path @F@ quick 1
            define "${name}_mem_t8" file gone "$size" "shred_path, Quick, 8 threads (peak memory)" \
                "$time_bin" -v -o @MEM@ "$bench_bin" path @F@ quick 8
        fi
    fi
    [ "$gutmann" -eq 1 ] && define "${name}_lib_gutmann" file gone $((35 * size)) \
        "shred_file, Gutmann (35 passes)" "$bench_bin" file @F@ gutmann
    define "${name}_dd_zero" file kept "$size" "dd if=/dev/zero bs=64K conv=notrunc,fsync" \
        dd if=/dev/zero of=@F@ bs=64K count="$blocks" conv=notrunc,fsync status=none
    define "${name}_dd_urandom" file kept "$size" "dd if=/dev/urandom bs=64K conv=notrunc,fsync" \
        dd if=/dev/urandom of=@F@ bs=64K count="$blocks" conv=notrunc,fsync status=none
    define "${name}_rm" file gone "$size" "rm (the removal alone)" rm @F@
    # The fixed pass with the durability of the library's own: the data
    # synced, the file removed and the removal synced.
    define "${name}_dd_rm_sync" file gone "$size" "dd bs=64K conv=notrunc,fsync + rm + sync -f" \
        sh -c 'dd if=/dev/zero of="$1" bs=64K count="$2" conv=notrunc,fsync status=none &&
            rm "$1" && sync -f "${1%/*}"' sh @F@ "$blocks"
    if [ "$name" = big ]; then
        # The device's two paths, bare: what the library's choice is between.
        define "${name}_dd_direct" file kept "$size" "dd if=/dev/zero bs=1M oflag=direct conv=notrunc,fsync" \
            dd if=/dev/zero of=@F@ bs=1M count=$((size / MiB)) oflag=direct conv=notrunc,fsync status=none
        define "${name}_bare_behind" file gone "$size" \
            "bare program, write-behind (4 MiB windows), 0x00 pass" "$baseline_bin" file @F@ behind
    fi
    define "${name}_getrandom" none kept "$size" "raw getrandom(), 64 KiB requests, no I/O" \
        "$baseline_bin" getrandom "$size"
    define "${name}_bare_zero" file gone "$size" "bare program, this design's I/O, 0x00 pass" \
        "$baseline_bin" file @F@ zero
    define "${name}_bare_random" file gone "$size" \
        "bare program, this design's I/O, random pass" "$baseline_bin" file @F@ random
    if [ "$have_shred" -eq 1 ]; then
        define "${name}_shred_n1" file gone "$size" "coreutils shred -n1 -u" shred -n1 -u @F@
        define "${name}_shred_z" file gone "$size" "coreutils shred -n0 -z -u" shred -n0 -z -u @F@
        define "${name}_shred_n3" file gone $((3 * size)) "coreutils shred -n3 -u" shred -n3 -u @F@
        [ "$gutmann" -eq 1 ] && define "${name}_shred_n35" file gone $((35 * size)) \
            "coreutils shred -n35 -u" shred -n35 -u @F@
    fi
    say "one file of $(human_size "$size"): ${#lines[@]} lines × $rounds runs"
    local group=("${lines[@]}")
    run_rounds "$rounds" "${group[@]}"
    print_group "One file of $(human_size "$size")" "${name}_dd_zero" "dd zero" "MB/s" "${group[@]}" \
        >>"$work/report.md"
}

tree_group() {
    local count=$((tree_dirs * tree_files))
    lines=()
    define tree_lib tree gone "$count" "shred_directory_recursive, Quick" "$bench_bin" tree @D@
    local threads
    for threads in $thread_curve; do
        define "tree_path_t$threads" tree gone "$count" \
            "shred_path, Quick, $threads thread$([ "$threads" -gt 1 ] && echo s)" \
            "$bench_bin" path @D@ quick "$threads"
    done
    [ "$have_shred" -eq 1 ] && define tree_find_shred tree nofiles "$count" \
        "find DIR -type f -exec shred -n1 -u {} +" find @D@ -type f -exec shred -n1 -u {} +
    define tree_path_default tree gone "$count" "shred_path, Quick, default options" \
        "$bench_bin" path @D@ quick 0
    define tree_path_totals tree gone "$count" "shred_path, Quick, default options, whole-walk totals" "$bench_bin" path @D@ totals 0
    define tree_rm tree gone "$count" "rm -r (the removal alone)" rm -r @D@
    # Two cores, as a small machine has them: the library's default thread
    # count then follows the CPUs it may run on, and rm -r gets the same.
    if command -v taskset >/dev/null 2>&1 && taskset -c 0,1 true 2>/dev/null; then
        define tree_path_2cores tree gone "$count" \
            "on 2 cores (taskset -c 0,1): shred_path, Quick, default options" \
            taskset -c 0,1 "$bench_bin" path @D@ quick 0
        define tree_rm_2cores tree gone "$count" "on 2 cores (taskset -c 0,1): rm -r" \
            taskset -c 0,1 rm -r @D@
    else
        say "taskset missing or CPUs 0 and 1 not ours: the 2-core tree lines are skipped"
    fi
    if setup_loop; then
        define loop_path_default looptree gone "$count" \
            "loop image: shred_path, Quick, default options" "$bench_bin" path @L@ quick 0
        define loop_path_t8 looptree gone "$count" "loop image: shred_path, Quick, 8 threads" \
            "$bench_bin" path @L@ quick 8
        define loop_rm looptree gone "$count" "loop image: rm -r" rm -r @L@
    fi
    define empty_path_default empties gone "$empty_files" \
        "$empty_files empty files: shred_path, default options" "$bench_bin" path @E@ quick 0
    define empty_rm empties gone "$empty_files" "$empty_files empty files: rm -rf" rm -rf @E@
    define tree_bare tree gone "$count" "bare program, this design's I/O" "$baseline_bin" tree @D@
    # The same bare I/O, eight directories at a time in eight processes: what
    # eight threads can reach while every file keeps both its syncs.
    define tree_bare_8 tree nofiles "$count" "bare program, 8 directories at a time" \
        sh -c 'for d in "$1"/*/; do printf "%s\0" "$d"; done | xargs -0 -P 8 -n 1 "$2" tree' \
        sh @D@ "$baseline_bin"
    say "a tree of $count files of $tree_size bytes in $tree_dirs directories: ${#lines[@]} lines × $runs runs"
    local group=("${lines[@]}")
    run_rounds "$runs" "${group[@]}"
    # The count's cost is a few per cent at most, and one walk's time
    # spreads by a fifth: the walk with and without it gets three times
    # the rounds more, the two alternating.
    if [ "$quick" -eq 0 ]; then
        say "  the walk with and without its count: $((3 * runs)) more rounds"
        run_rounds $((3 * runs)) tree_path_default tree_path_totals
    fi
    local reference=tree_find_shred
    [ "$have_shred" -eq 1 ] || reference=tree_rm
    print_group "A tree of $count files of $((tree_size / 1024)) KiB in $tree_dirs directories" \
        "$reference" "${LABEL[$reference]%% -exec*}" "files/s" "${group[@]}" >>"$work/report.md"
    teardown_loop
}

# A tree twenty times the size of the tree group's, of the same shape (100
# files in each directory), where the walk's own memory and its cost per
# file at scale would show; the cost of one large directory is the empty
# files' line's. Both lines run under /usr/bin/time -v (where present),
# so that both pay its fork and exec, a millisecond beside seconds.
bigtree_group() {
    local count=$((bigtree_dirs * bigtree_files)) wrap=()
    [ -n "$time_bin" ] && wrap=("$time_bin" -v -o @MEM@)
    lines=()
    define bigtree_path_default bigtree gone "$count" "shred_path, Quick, default options" \
        "${wrap[@]}" "$bench_bin" path @T@ quick 0
    define bigtree_rm bigtree gone "$count" "rm -r (the removal alone)" "${wrap[@]}" rm -r @T@
    say "a tree of $count files of $tree_size bytes in $bigtree_dirs directories: ${#lines[@]} lines × $runs runs"
    local group=("${lines[@]}")
    run_rounds "$runs" "${group[@]}"
    print_group "A tree of $count files of $((tree_size / 1024)) KiB in $bigtree_dirs directories" \
        bigtree_rm "rm -r" "files/s" "${group[@]}" >>"$work/report.md"
    if [ -n "${MEM[bigtree_path_default]:-}" ]; then
        # shellcheck disable=SC2086
        bigtree_peak_kib=$(median ${MEM[bigtree_path_default]})
        local rm_peak_kib
        # shellcheck disable=SC2086
        rm_peak_kib=$(median ${MEM[bigtree_rm]:-0})
        echo -e "\nPeak memory from /usr/bin/time -v (median of the timed runs): shred_path" \
            "$(calc "$bigtree_peak_kib" 0) KiB, rm -r $(calc "$rm_peak_kib" 0) KiB." >>"$work/report.md"
    fi
}

# Many small files named to the tool, against the same files as one -r
# operand. The names come from a list made with the victim, untimed, so that
# no find or xargs is timed beside the tool.
operands_group() {
    if [ ! -x "$shredder_bin" ]; then
        say "shredder not built ($shredder_bin): the operand lines are skipped"
        return 0
    fi
    lines=()
    define ops_named operands nofiles "$operand_files" \
        "shredder -f --files0-from LIST ($operand_files file operands)" \
        "$shredder_bin" -f --files0-from @OL@
    define ops_recursive operands gone "$operand_files" "shredder -f -r DIR (one operand)" \
        "$shredder_bin" -f -r @O@
    say "$operand_files files of $tree_size bytes as operands and as one tree: ${#lines[@]} lines × $runs runs"
    local group=("${lines[@]}")
    run_rounds "$runs" "${group[@]}"
    print_group "$operand_files files of $((tree_size / 1024)) KiB, named or as one tree" \
        ops_recursive "one -r operand" "files/s" "${group[@]}" >>"$work/report.md"
}

# The cost of a progress callback at the pace a display is given, beside
# the same pass without one. A difference of a few per cent is sought, and
# one pass's time spreads by a fifth on a virtual disk, so four times the
# runs.
pacing_group() {
    size=$big
    local rounds=$runs
    [ "$quick" -eq 0 ] && rounds=$((4 * runs))
    lines=()
    define pace_none file gone "$big" "shred_path, Quick, 1 thread, no callback" \
        "$bench_bin" path @F@ quick 1
    define pace_events file gone "$big" "shred_path, Quick, 1 thread, on_event paced at 100 ms" \
        "$bench_bin" path @F@ events 1
    say "one file of $(human_size "$big") with and without a callback: ${#lines[@]} lines × $rounds runs"
    local group=("${lines[@]}")
    run_rounds "$rounds" "${group[@]}"
    print_group "One file of $(human_size "$big"), with and without on_event" pace_none \
        "no callback" "MB/s" "${group[@]}" >>"$work/report.md"
}

# A free-space wipe of a small loop-mounted ext4 image, against dd filling
# the same image from /dev/urandom. The baseline's sync is sync -f of the
# image alone: a plain sync would also flush whatever else the machine has
# dirty, and charge it to dd.
freespace_group() {
    if [ ! -x "$shredder_bin" ]; then
        say "shredder not built ($shredder_bin): the free-space lines are skipped"
        return 0
    fi
    setup_loop "$freespace_mib" || return 0
    local bytes=$((freespace_mib * MiB))
    lines=()
    define free_wipe loopfree gone "$bytes" "shredder --free-space (Quick), $freespace_mib MiB loop ext4" \
        "$shredder_bin" --free-space @LD@
    define free_dd loopfree gone "$bytes" "dd if=/dev/urandom bs=1M until full; sync -f; rm" \
        sh -c 'dd if=/dev/urandom of="$1/fill" bs=1M status=none 2>/dev/null; sync -f "$1/fill" && rm "$1/fill"' \
        sh @LD@
    say "free space of a $freespace_mib MiB loop ext4: ${#lines[@]} lines × $runs runs"
    local group=("${lines[@]}")
    run_rounds "$runs" "${group[@]}"
    print_group "Free space of a $freespace_mib MiB loop-mounted ext4 image" free_dd "dd" "MB/s" \
        "${group[@]}" >>"$work/report.md"
    teardown_loop
}

# The page cache's growth while one pass over the large file runs: the
# most "Cached" of /proc/meminfo rose above its level at the start,
# sampled every 10 ms. One run each, untimed.
cache_growth_kib() {  # COMMAND...
    "$baseline_bin" mkfiles "$big" "$work/victim" >>"$log" 2>&1 || return 1
    sync_disk
    # The victim's own pages leave the cache first: a pass over a file
    # still cached from its making would grow nothing.
    dd of="$work/victim" oflag=nocache conv=notrunc,fdatasync count=0 status=none 2>>"$log"
    local before peak now
    before=$(awk '/^Cached:/ { print $2 }' /proc/meminfo)
    peak=$before
    "$@" >>"$log" 2>&1 &
    local pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        now=$(awk '/^Cached:/ { print $2 }' /proc/meminfo)
        [ "$now" -gt "$peak" ] && peak=$now
        sleep 0.01
    done
    wait "$pid" || return 1
    rm -f "$work/victim"
    echo $((peak - before))
}
cache_group() {
    say "page-cache growth during one pass over $(human_size "$big")"
    cache_path=$(cache_growth_kib "$bench_bin" path "$work/victim" quick 1)
    cache_file=$(cache_growth_kib "$bench_bin" file "$work/victim" quick)
    cache_dd=$(cache_growth_kib dd if=/dev/zero of="$work/victim" bs=64K \
        count=$((big / 65536)) conv=notrunc,fsync status=none)
    rm -f "$work/victim"
    {
        echo
        echo "### Page-cache growth during one pass over $(human_size "$big") (one run each)"
        echo
        echo "| line | growth of Cached |"
        echo "|---|---:|"
        echo "| shred_path, Quick, 1 thread (the path it chose: see the facts) | $((${cache_path:-0} / 1024)) MiB |"
        echo "| shred_file, Quick (first tier, buffered) | $((${cache_file:-0} / 1024)) MiB |"
        echo "| dd if=/dev/zero bs=64K conv=notrunc,fsync | $((${cache_dd:-0} / 1024)) MiB |"
    } >>"$work/report.md"
}

jobs_group() {
    local k wrap=()
    job_paths=()
    for ((k = 1; k <= job_count; k++)); do job_paths+=("$work/job$k"); done
    [ -n "$time_bin" ] && wrap=("$time_bin" -v -o @MEM@)
    lines=()
    define jobs_async files gone $((job_count * job_size)) \
        "$job_count background jobs at once (shred_file_async, Quick)" \
        "${wrap[@]}" "$bench_bin" jobs @FILES@
    define jobs_serial files gone $((job_count * job_size)) \
        "the same $job_count one after another (shred_file, Quick)" \
        "${wrap[@]}" "$bench_bin" serial @FILES@
    say "$job_count files of $(human_size "$job_size"): ${#lines[@]} lines × $runs runs"
    local group=("${lines[@]}")
    run_rounds "$runs" "${group[@]}"
    print_group "$job_count files of $(human_size "$job_size")" jobs_serial "one after another" \
        "MB/s" "${group[@]}" \
        >>"$work/report.md"

    # A worker's stack as the engine leaves it: the pages of a default
    # thread's stack that are resident after one shred.
    "$baseline_bin" mkfiles 1M "$work/stack-victim" >>"$log" 2>&1
    stack_kib=$("$bench_bin" stack "$work/stack-victim" 2>>"$log")
    rm -f "$work/stack-victim"

    # Exact memory, sampled by the program itself every millisecond from
    # /proc/self/smaps_rollup, with one job and with all of them: resident,
    # and anonymous (what a job owns: buffer, stack, allocator; the rest is
    # shared code of the libraries, paged in once).
    local probe count before=() one=() all=() anon_one=() anon_all=() rb rp ab ap
    for probe in 1 2 3; do
        for count in 1 "$job_count"; do
            "$baseline_bin" mkfiles "$job_size" "${job_paths[@]:0:count}" >>"$log" 2>&1
            rm -f "$work/rss"
            SHRED_BENCH_RSS=$work/rss "$bench_bin" jobs "${job_paths[@]:0:count}" \
                >/dev/null 2>>"$log"
            clear_victims
            [ -s "$work/rss" ] || continue
            read -r rb rp ab ap <"$work/rss"
            before+=("$rb")
            if [ "$count" -eq 1 ]; then
                one+=("$rp") anon_one+=("$ap")
            else
                all+=("$rp") anon_all+=("$ap")
            fi
        done
    done
    if [ ${#one[@]} -gt 0 ] && [ ${#all[@]} -gt 0 ]; then
        rss_before=$(median "${before[@]}") rss_one=$(median "${one[@]}")
        rss_all=$(median "${all[@]}")
        per_job_kib=$(calc "($(median "${anon_all[@]}") - $(median "${anon_one[@]}")) / ($job_count - 1)" 1)
    fi

    if [ -n "$time_bin" ]; then
        # The process's own baseline: the same program, library loaded, job
        # table reset and shut down, no worker.
        "$time_bin" -v -o "$work/mem" "$bench_bin" jobs >/dev/null 2>>"$log"
        base_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/mem")
        rm -f "$work/mem"
        # shellcheck disable=SC2086
        [ -n "${MEM[jobs_async]}" ] && peak_jobs_kib=$(median ${MEM[jobs_async]})
        # shellcheck disable=SC2086
        [ -n "${MEM[jobs_serial]}" ] && peak_serial_kib=$(median ${MEM[jobs_serial]})
    fi
    {
        echo
        if [ -n "${base_kib:-}" ]; then
            echo "Peak memory from /usr/bin/time -v (the kernel's high-water mark, median of the" \
                "timed runs): process baseline ${base_kib} KiB (no job)," \
                "$job_count jobs at once $(calc "${peak_jobs_kib:-0}" 0) KiB," \
                "one after another $(calc "${peak_serial_kib:-0}" 0) KiB." \
                "The mark is read from per-CPU counters and may be off by some hundred KiB."
        else
            echo "Peak memory from /usr/bin/time -v: not measured (/usr/bin/time missing)."
        fi
        if [ -n "${per_job_kib:-}" ]; then
            echo
            echo "Exact resident memory (sampled every ms from /proc/self/smaps_rollup, median of 3):" \
                "$(calc "$rss_before" 0) KiB before the first job, peak $(calc "$rss_one" 0) KiB" \
                "with one job and $(calc "$rss_all" 0) KiB with $job_count;" \
                "each job beyond the first adds $per_job_kib KiB of anonymous memory;" \
                "a worker thread's touched stack is ${stack_kib:-?} KiB."
        fi
    } >>"$work/report.md"
}

micro_group() {
    if [ ! -x "$micro_bin" ]; then
        say "shred_micro not built (Google Benchmark missing: apt-get install libbenchmark-dev)"
        echo -e "\n### Microbenchmarks\n\nNot run: Google Benchmark is not installed." \
            >>"$work/report.md"
        return 0
    fi
    say "microbenchmarks"
    mkdir -p "$work/micro"
    if ! SHRED_BENCH_DIR="$work/micro" "$micro_bin" "${micro_flags[@]}" \
        >"$work/micro.md" 2>>"$log"; then
        failures=$((failures + 1))
        say "shred_micro failed (see $log)"
        return 0
    fi
    { echo; echo "### Microbenchmarks (Google Benchmark, medians)"; echo; cat "$work/micro.md"; } \
        >>"$work/report.md"
}

# System calls per file over a small tree, the library beside the bare
# program. Needs strace; counted, not timed.
syscalls_group() {
    command -v strace >/dev/null 2>&1 || {
        say "strace missing: system calls per file are not counted"
        return 0
    }
    local files=$((10 * 10))
    say "system calls per file (strace -c -f, $files files)"
    local who
    for who in lib bare; do
        rm -rf "$work/tree"
        "$baseline_bin" mktree "$work/tree" 10 10 "$tree_size" >>"$log" 2>&1
        local program=("$bench_bin" tree "$work/tree")
        [ "$who" = bare ] && program=("$baseline_bin" tree "$work/tree")
        strace -f -c -o "$work/strace.$who" "${program[@]}" >/dev/null 2>>"$log" || {
            failures=$((failures + 1))
            say "strace of the $who tree run failed"
        }
    done
    rm -rf "$work/tree"
    {
        echo
        echo "### System calls per file (strace -c -f, tree of $files files in 10 directories)"
        echo
        echo "| system call | shred_directory_recursive | bare program |"
        echo "|---|---:|---:|"
        awk -v files="$files" '
            FNR == 1 { who = (FILENAME ~ /lib$/) ? "lib" : "bare" }
            /^-+ / { dashes[who]++; next }
            dashes[who] == 1 && NF >= 5 && $4 ~ /^[0-9]+$/ {
                count[who, $NF] = $4; names[$NF] = 1 }
            END {
                for (n in names) {
                    l = count["lib", n] + 0; b = count["bare", n] + 0
                    if (l < files / 2 && b < files / 2) continue
                    printf "| %s | %.2f | %.2f |\n", n, l / files, b / files
                    tl += l; tb += b
                }
                printf "| **all of these** | **%.2f** | **%.2f** |\n", tl / files, tb / files
            }' "$work/strace.lib" "$work/strace.bare" | sort -t'|' -k3,3gr
    } >>"$work/report.md"
}

# ---------------------------------------------------------------------------
# The facts that decide the ratios

mount_options=$(findmnt -no OPTIONS -T "$work" 2>/dev/null | head -n 1)
discard=no
case ",$mount_options," in *,discard,*) discard=yes ;; esac
# The device's volatile write cache, for a partition its disk's.
write_cache=unknown
block=$(findmnt -no SOURCE -T "$work" 2>/dev/null | head -n 1)
block=/sys/class/block/${block##*/}
if [ -e "$block" ]; then
    cache_file=$block/queue/write_cache
    [ -e "$cache_file" ] || cache_file=$(dirname "$(readlink -f "$block")")/queue/write_cache
    [ -r "$cache_file" ] && write_cache=$(cat "$cache_file")
fi
# Which path the extended engine took for the large file: its choice is
# made per device and process (a probe on the first large file), so it is
# read from untimed runs of their own, through the write-behind path's
# calls (sync_file_range window by window) and the direct path's ring.
path_chosen="not measured (strace missing)"
paths_of_runs() {
    local run behind=0 direct=0 other=0 windows rings
    for run in 1 2 3; do
        "$baseline_bin" mkfiles "$big" "$work/victim" >>"$log" 2>&1 || return 1
        sync_disk
        strace -f --seccomp-bpf -c -e trace=sync_file_range,io_uring_enter -o "$work/paths" \
            "$bench_bin" path "$work/victim" quick 1 >>"$log" 2>&1 || return 1
        windows=$(awk '$NF == "sync_file_range" { print $4 }' "$work/paths")
        rings=$(awk '$NF == "io_uring_enter" { print $4 }' "$work/paths")
        if [ "${windows:-0}" -gt $((big / (16 * MiB))) ]; then
            behind=$((behind + 1))
        elif [ "${rings:-0}" -gt 0 ]; then
            direct=$((direct + 1))
        else
            other=$((other + 1))
        fi
    done
    rm -f "$work/victim" "$work/paths"
    echo "write-behind in $behind, direct in $direct, other in $other of 3 runs"
}
if command -v strace >/dev/null 2>&1 && { wants big || wants pacing; }; then
    path_chosen=$(paths_of_runs) || path_chosen="not measured (a run failed; see $log)"
fi

# ---------------------------------------------------------------------------
# Run

: >"$work/report.md"
started=$EPOCHREALTIME
wants big && file_group big "$big"
wants big && cache_group
# The callback's cost is a few per cent at most, so its lines run before
# the trees: their hundreds of thousands of removals leave the device
# discarding blocks for minutes, which spreads a large file's times by a
# quarter.
wants pacing && pacing_group
wants small && file_group small "$small"
wants tree && tree_group
wants bigtree && bigtree_group
wants operands && operands_group
wants freespace && freespace_group
wants jobs && jobs_group
wants micro && micro_group
wants syscalls && syscalls_group

# Targets, each a ratio of medians from this run.
for name in big small; do
    [ "$name" = big ] && size=$big || size=$small
    sz=$(human_size "$size")
    dd_zero=$(med "${name}_dd_zero") rm_t=$(med "${name}_rm") getr=$(med "${name}_getrandom")
    zero=$(med "${name}_lib_zero") quick_t=$(med "${name}_lib_quick") dod=$(med "${name}_lib_dod3")
    n1=$(med "${name}_shred_n1")
    known "$zero" "$dd_zero" "$rm_t" &&
        target "$sz: fixed pass ÷ (dd + rm)" "$zero / ($dd_zero + $rm_t)" 1.05
    known "$quick_t" "$getr" "$zero" &&
        target "$sz: Quick ÷ (raw getrandom + fixed pass)" "$quick_t / ($getr + $zero)" 1.10
    known "$quick_t" "$n1" &&
        target_rows+=("| $sz: Quick ÷ coreutils shred -n1 -u (no target) | $(calc "$quick_t / $n1") | | |")
    known "$dod" "$dd_zero" "$getr" "$zero" &&
        target "$sz: DoD 3-pass ÷ (2 × dd + raw getrandom + fixed pass)" \
            "$dod / (2 * $dd_zero + $getr + $zero)" 1.10
done
# The extended engine against the fixed pass, coreutils shred and the CPU.
q1=$(med big_path_quick_t1) big_rm=$(med big_rm) big_dd=$(med big_dd_zero)
big_n1=$(med big_shred_n1) big_n3=$(med big_shred_n3) d1=$(med big_path_dod3_t1)
bsz=$(human_size "$big")
big_dd_rm_sync=$(med big_dd_rm_sync)
known "$q1" "$big_dd_rm_sync" &&
    target "$bsz Quick, 1 thread ÷ (dd conv=notrunc,fsync + rm + sync -f)" \
        "$q1 / $big_dd_rm_sync" 1.05
known "$q1" "$big_n1" && target "$bsz Quick, 1 thread ÷ shred -n1 -u" "$q1 / $big_n1" 0.45
if known "${CPU[big_mem_t1]:-}" "${CPU[big_mem_t8]:-}"; then
    # shellcheck disable=SC2086
    cpu1=$(median ${CPU[big_mem_t1]}) cpu8=$(median ${CPU[big_mem_t8]})
    target "$bsz Quick, CPU seconds (user + system), 1 thread" "$cpu1" 0.60
    target "$bsz Quick, CPU seconds (user + system), 8 threads" "$cpu8" 0.60
fi
known "$d1" "$big_n3" && target "$bsz DoD 3-pass, 1 thread ÷ shred -n3 -u" "$d1 / $big_n3" 0.40
known "${cache_path:-}" &&
    target "$bsz pass: growth of the page cache while it runs, MiB" "$cache_path / 1024" 16
tdef=$(med tree_path_default) trm=$(med tree_rm)
known "$tdef" "$trm" && target "tree, default options ÷ rm -r, host disk" "$tdef / $trm" 1.00
# The two few-per-cent comparisons, run side by side in every round, by
# the median of their run-by-run ratios.
known "$tdef" "$(med tree_path_totals)" &&
    target "tree with whole-walk totals ÷ without (median of the $(wc -w <<<"${TIMES[tree_path_totals]}") run-by-run ratios)" \
        "$(paired tree_path_totals tree_path_default)" 1.05
ldef=$(med loop_path_default) lrm=$(med loop_rm)
known "$ldef" "$lrm" && target "tree, default options ÷ rm -r, loop image" "$ldef / $lrm" 3.00
t2=$(med tree_path_2cores) r2=$(med tree_rm_2cores)
known "$t2" "$r2" &&
    target "tree, default options, on 2 cores (taskset -c 0,1) ÷ rm -r on 2 cores" "$t2 / $r2" 1.00
bt=$(med bigtree_path_default) br=$(med bigtree_rm)
known "$bt" "$br" &&
    target "tree of $((bigtree_dirs * bigtree_files)) × 4 KiB, default options ÷ rm -r" "$bt / $br" 0.80
known "${bigtree_peak_kib:-}" &&
    target "tree of $((bigtree_dirs * bigtree_files)) × 4 KiB: peak RSS (/usr/bin/time -v), MiB" \
        "$bigtree_peak_kib / 1024" 16
on=$(med ops_named) orec=$(med ops_recursive)
known "$on" "$orec" &&
    target "$operand_files × 4 KiB files named as operands ÷ the same files as one -r operand" \
        "$on / $orec" 1.20
pn=$(med pace_none) pe=$(med pace_events)
known "$pn" "$pe" &&
    target "$(human_size "$big") Quick, on_event paced at its default (100 ms) ÷ without a callback (median of the $(wc -w <<<"${TIMES[pace_events]}") run-by-run ratios)" \
        "$(paired pace_events pace_none)" 1.02
fw=$(med free_wipe) fd=$(med free_dd)
known "$fw" "$fd" &&
    target "free-space wipe of a $freespace_mib MiB loop ext4 ÷ (dd if=/dev/urandom; sync -f; rm)" \
        "$fw / $fd" 0.70
edef=$(med empty_path_default) erm=$(med empty_rm)
known "$edef" "$erm" && target "$empty_files empty files ÷ rm -rf" "$edef / $erm" 2.00
# Threads: the curves' targets, each a ratio from this run.
q1=$(med big_path_quick_t1) q4=$(med big_path_quick_t4) q8=$(med big_path_quick_t8)
big_n1=$(med big_shred_n1) big_n3=$(med big_shred_n3) big_zero=$(med big_lib_zero)
big_quick=$(med big_lib_quick) d4=$(med big_path_dod3_t4)
bsz=$(human_size "$big")
known "$q1" "$big_quick" &&
    target "$bsz Quick: shred_path, 1 thread ÷ shred_file" "$q1 / $big_quick" 1.02
known "$q4" "$big_n1" && target "$bsz Quick: 4 threads ÷ shred -n1 -u" "$q4 / $big_n1" 0.70
known "$q8" "$q1" && target "$bsz Quick: 8 threads ÷ 1 thread" "$q8 / $q1" 1.02
known "$q8" "$big_zero" &&
    target "$bsz Quick: 8 threads ÷ the 1-thread fixed pass" "$q8 / $big_zero" 1.50
known "$d4" "$big_n3" && target "$bsz DoD 3-pass: 4 threads ÷ shred -n3 -u" "$d4 / $big_n3" 0.50
t1=$(med tree_path_t1) t8=$(med tree_path_t8) tree_rm_t=$(med tree_rm)
known "$t1" "$(med tree_lib)" &&
    target "tree: shred_path, 1 thread ÷ shred_directory_recursive" "$t1 / $(med tree_lib)" 1.02
known "$t8" "$t1" && target "tree: 8 threads ÷ 1 thread" "$t8 / $t1" 0.35
known "$t8" "$tree_rm_t" && target "tree: 8 threads ÷ rm -r" "$t8 / $tree_rm_t" 1.50
bare8=$(med tree_bare_8)
known "$t8" "$bare8" &&
    target_rows+=("| tree: 8 threads ÷ the bare I/O 8 directories at a time (no target) | $(calc "$t8 / $bare8") | | |")
if known "${MEM[big_mem_t1]:-}" "${MEM[big_mem_t8]:-}"; then
    # shellcheck disable=SC2086
    m1=$(median ${MEM[big_mem_t1]}) m8=$(median ${MEM[big_mem_t8]})
    # Eight fillers: a 64 KiB buffer each, and their stacks (a filler
    # touches less of its stack than a job's worker, whose figure is used).
    mem_bound=$(calc "$m1 + 8 * (64 + ${stack_kib:-16})" 0)
    target "$bsz Quick, 8 threads: peak memory (/usr/bin/time -v) ÷ (1 thread + 8 × (64 KiB + ${stack_kib:-16} KiB of stack)): $(calc "$m8" 0) of $mem_bound KiB" \
        "$m8 / $mem_bound" 1.00
fi
curve_row() {  # PREFIX: medians of the curve, one cell per thread count
    local row="" threads m
    for threads in $thread_curve; do
        m=$(med "${1}_t$threads")
        row+=" ${m:+$(calc "$m" 3)} |"
    done
    echo "$row"
}
{
    echo
    echo "### Thread curves (medians, s)"
    echo
    printf '| workload |'; for threads in $thread_curve; do printf ' %s |' "$threads"; done; echo
    printf '|---|'; for threads in $thread_curve; do printf -- '---:|'; done; echo
    echo "| $bsz Quick (shred_path) |$(curve_row big_path_quick)"
    echo "| tree of $((tree_dirs * tree_files)) files (shred_path) |$(curve_row tree_path)"
} >>"$work/report.md"
tree_lib=$(med tree_lib) tree_find=$(med tree_find_shred)
known "$tree_lib" "$tree_find" &&
    target "tree: shred_directory_recursive ÷ find … shred -n1 -u" "$tree_lib / $tree_find" 0.30
jobs_async=$(med jobs_async) jobs_serial=$(med jobs_serial)
known "$jobs_async" "$jobs_serial" &&
    target "$job_count jobs at once ÷ one after another" "$jobs_async / $jobs_serial" 1.00
if known "${peak_jobs_kib:-}" "${stack_kib:-}" "${base_kib:-}"; then
    bound=$((base_kib + job_count * (64 + stack_kib)))
    target "$job_count jobs' peak memory (/usr/bin/time -v) ÷ (baseline + $job_count × (64 KiB + ${stack_kib} KiB of stack)): $(calc "$peak_jobs_kib" 0) of $bound KiB" \
        "$peak_jobs_kib / $bound" 1.00
fi
if known "${per_job_kib:-}" "${stack_kib:-}"; then
    target "anonymous memory of one more job (smaps_rollup) ÷ (64 KiB + ${stack_kib} KiB of stack): $per_job_kib KiB" \
        "$per_job_kib / (64 + $stack_kib)" 1.00
fi

{
    if [ "$quick" -eq 1 ]; then
        echo "## libshred benchmark: quick smoke run ($runs runs per line, tiny sizes; not a measurement)"
    else
        echo "## libshred benchmark: $runs counted runs per line, medians"
    fi
    echo
    cpu=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null)
    mem=$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo 2>/dev/null)
    device=$(df -P "$work" | awk 'NR == 2 { print $1 }')
    glibc=$(ldd --version 2>/dev/null | awk 'NR == 1 { print $NF }')
    echo "Machine: ${cpu:-unknown CPU}, $(nproc) CPUs, $mem RAM; Linux $(uname -r);" \
        "glibc $glibc; $fstype file system on $device. Timer: $timer." \
        "Runs alternate line by line, every second round in reverse; each victim is made and synced before its run, untimed." \
        "MB/s is 10^6 bytes written per second; files/s for the tree."
    echo
    echo "Facts: $(nproc) cores online; $fstype on $device, mounted ${mount_options:-?}" \
        "(discard: $discard); the device's write cache: $write_cache;" \
        "the extended engine's path for one file of $(human_size "$big"): $path_chosen."
    cat "$work/report.md"
    if [ ${#target_rows[@]} -gt 0 ]; then
        echo
        echo "### Targets (ratios of medians from this run)"
        echo
        echo "| target | measured | at most | |"
        echo "|---|---:|---:|---|"
        printf '%s\n' "${target_rows[@]}"
    fi
    echo
    echo "Total time $(calc "($EPOCHREALTIME - $started)" 0) s."
} | tee "$report"

if [ "$failures" -gt 0 ]; then
    say "$failures line(s) failed; see $log"
    exit 1
fi
exit 0

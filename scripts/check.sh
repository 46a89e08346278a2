#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what the build needs (on Debian, as root), then builds and runs
# every test in the default, the ASan+UBSan and the TSan configurations,
# builds the Release configuration with warnings as errors, builds the
# Debian packages with the test suite run inside that build and checks them
# (scripts/package.sh), and makes a benchmark smoke run.
#
# Usage: scripts/check.sh [STEP...]
#   STEP is a configure preset (default, asan, tsan, release-strict, ...),
#   "python" (the Python package's tests against build/default), "package"
#   or "bench"; with none, all of those run in that order.
# Prints one line per configuration and step (naming the packages a step
# installed), and each test summary; every step's whole output goes to
# build/check/STEP.log, and a failing step's log is printed whole before the
# script stops. The closing line counts every test run:
#   check: N passed, M failed, K skipped
# after one line per skipped test naming it (and its reason, where known).
# Environment: SHRED_CHECK_JOBS, build and test parallelism (default: nproc).
set -eu
cd "$(dirname "$0")/.."

steps=${*:-default asan tsan release-strict python package bench}
jobs=${SHRED_CHECK_JOBS:-$(nproc 2>/dev/null || echo 2)}
logs=build/check
mkdir -p "$logs"
tests_passed=0
tests_failed=0
tests_skipped=0
skipped_names=$logs/skipped.txt
: >"$skipped_names"
test_runs=0

# run_step NAME COMMAND...: runs COMMAND with its output in $logs/NAME.log and
# prints one line; on failure prints the log and stops.
run_step() {
    name=$1
    shift
    log=$logs/$(echo "$name" | tr ' ' '-').log
    started=$(date +%s)
    status=0
    "$@" >"$log" 2>&1 </dev/null || status=$?
    took=$(($(date +%s) - started))
    if [ "$status" -ne 0 ]; then
        echo "check: $name: FAILED (exit status $status, ${took} s); $log follows"
        cat "$log"
        echo "check: $name: FAILED; stopped"
        exit 1
    fi
    echo "check: $name: ok (${took} s)"
    # scripts/deps.sh's ensure_packages says what it installs.
    sed -n "s/^installing: */check: $name: installed /p" "$log"
}

# The packages every step here needs, and those of the packaging and the
# Python steps: scripts/deps.sh names them.
install_packages() (  # LIST...
    . scripts/deps.sh
    # shellcheck disable=SC2046
    ensure_packages $(deps_print build test desktop "$@")
)
extra_lists=""
case " $steps " in
    *" package "*) extra_lists=package ;;
esac
case " $steps " in
    *" python "*) extra_lists="$extra_lists python" ;;
esac
# shellcheck disable=SC2086
run_step "packages" install_packages $extra_lists

# Presets that only build (no test preset, tests off): built with warnings as
# errors as configured.
build_only() {
    case "$1" in release | release-strict) return 0 ;; esac
    return 1
}

run_tests() {  # PRESET
    case "$1" in
        # ThreadSanitizer needs a layout that high ASLR entropy can break.
        tsan) setarch "$(uname -m)" -R ctest --preset "$1" -j "$jobs" --no-tests=error ;;
        *) ctest --preset "$1" -j "$jobs" --no-tests=error ;;
    esac
}

for step in $steps; do
    case "$step" in
        package)
            run_step "package" scripts/package.sh
            sed -n 's/^package: /check: package: /p' "$logs/package.log"
            ;;
        python)
            # -rs lists each skipped test with its reason.
            run_step "python test" python/run_tests.sh build/default -rs
            summary=$(grep -E '^[0-9]+ (passed|failed|skipped)' "$logs/python-test.log" | tail -n 1)
            echo "check: python: $summary"
            passed=$(echo "$summary" | grep -oE '[0-9]+ passed' | cut -d ' ' -f 1)
            failed=$(echo "$summary" | grep -oE '[0-9]+ failed' | cut -d ' ' -f 1)
            skipped=$(echo "$summary" | grep -oE '[0-9]+ skipped' | cut -d ' ' -f 1)
            tests_passed=$((tests_passed + ${passed:-0}))
            tests_failed=$((tests_failed + ${failed:-0}))
            tests_skipped=$((tests_skipped + ${skipped:-0}))
            sed -n 's/^SKIPPED \[[0-9]*\] /python: /p' "$logs/python-test.log" >>"$skipped_names"
            test_runs=$((test_runs + 1))
            ;;
        bench)
            if [ -x bench/run.sh ]; then
                run_step "benchmark smoke run" env SHRED_BENCH_JOBS="$jobs" bench/run.sh --quick
            fi
            ;;
        *)
            if build_only "$step"; then
                run_step "$step configure" cmake --preset "$step"
                run_step "$step build" cmake --build --preset "$step" -j "$jobs"
                continue
            fi
            # Tests are on whatever the cache says; without GoogleTest this
            # configure fails, naming the package to install.
            run_step "$step configure" cmake --preset "$step" -DSHRED_BUILD_TESTS=ON
            run_step "$step build" cmake --build --preset "$step" -j "$jobs"
            run_step "$step test" run_tests "$step"
            summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' \
                "$logs/$step-test.log" | tail -n 1)
            echo "$summary"
            total=$(echo "$summary" | sed -n 's/.* out of \([0-9]*\).*/\1/p')
            failed=$(echo "$summary" | sed -n 's/.* \([0-9]*\) tests\{0,1\} failed.*/\1/p')
            # ctest counts a skipped test among the passed ones, and lists
            # it under "The following tests did not run".
            skipped_here=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' \
                "$logs/$step-test.log")
            skipped=0
            [ -n "$skipped_here" ] && skipped=$(echo "$skipped_here" | wc -l)
            echo "$skipped_here" | sed -n "s/^./$step: &/p" >>"$skipped_names"
            tests_passed=$((tests_passed + ${total:-0} - ${failed:-0} - skipped))
            tests_failed=$((tests_failed + ${failed:-0}))
            tests_skipped=$((tests_skipped + skipped))
            test_runs=$((test_runs + 1))
            ;;
    esac
done
if [ "$test_runs" -gt 0 ]; then
    sed 's/^/check: skipped: /' "$skipped_names"
    echo "check: $tests_passed passed, $tests_failed failed, $tests_skipped skipped"
else
    echo "check: every step passed"
fi

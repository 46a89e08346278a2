#!/bin/sh
# Installs what the build needs (on Debian, as root), then builds and runs
# every test in the default, the ASan+UBSan and the TSan configurations.
# Usage: scripts/check.sh [preset...]   (default: default asan tsan)
set -eu
cd "$(dirname "$0")/.."

. scripts/deps.sh
ensure_packages cmake g++ make pkg-config binutils libgtest-dev libgmock-dev libbenchmark-dev \
    util-linux bsdutils

jobs=$(nproc 2>/dev/null || echo 2)
presets=${*:-default asan tsan}
for preset in $presets; do
    echo "check: === $preset ==="
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    case "$preset" in
        # ThreadSanitizer needs a layout that high ASLR entropy can break.
        tsan) setarch "$(uname -m)" -R ctest --preset "$preset" -j "$jobs" ;;
        *) ctest --preset "$preset" -j "$jobs" ;;
    esac
done
if [ -x bench/run.sh ]; then
    echo "check: === benchmark smoke run ==="
    bench/run.sh --quick
fi
echo "check: all configurations passed"

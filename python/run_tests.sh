#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the Python package's pytest suite against BUILD_DIR's freshly built
# libshred.so.1 (through LIBSHRED_LIBRARY), using the package from this
# source tree. Installs nothing: it needs python3 and pytest
# (Debian: python3-pytest). Exits non-zero on any failure, and also when no
# test was collected.
# Usage: python/run_tests.sh BUILD_DIR [PYTEST_ARGUMENT...]
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [PYTEST_ARGUMENT...]" >&2
    exit 2
fi
if [ ! -d "$1" ]; then
    echo "python tests: build directory $1 not found; build the library first" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift
library="$build/libshred.so.1"
if [ ! -e "$library" ]; then
    echo "python tests: $library not found; build the library first" >&2
    exit 1
fi
python=${PYTHON:-/usr/bin/python3}
if ! "$python" -c "import pytest" 2>/dev/null; then
    echo "python tests: pytest is missing for $python; install it with:" >&2
    echo "  apt-get install -y python3-pytest" >&2
    exit 1
fi

export LIBSHRED_LIBRARY="$library"
export PYTHONPATH="$here/src${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
cd "$here"
status=0
"$python" -m pytest -p no:cacheprovider -q tests "$@" || status=$?
if [ "$status" -eq 5 ]; then
    echo "python tests: no tests were collected" >&2
    exit 1
fi
exit "$status"

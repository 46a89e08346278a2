#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the library and the shredder tool (installing the compiler and
# cmake first if they are missing), then runs the tool's demo: a sample tree
# in a temporary directory, shredded with the progress display.
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages cmake g++ make
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DSHRED_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
exec build/demo/tools/shredder --demo

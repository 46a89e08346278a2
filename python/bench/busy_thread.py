#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A shred on the main thread beside a busy Python thread, against the same
shred alone: the binding hands no per-chunk callback to the library unless
events are asked for, so a thread holding the GIL must not slow it.

Alternates the two lines run after run, each on a fresh victim written and
synced before it and not timed, and prints the medians and their ratio
beside the target (1.2). A ratio from one run, not a test.

Usage: LIBSHRED_LIBRARY=build/release/libshred.so.1 PYTHONPATH=python/src \\
       python/bench/busy_thread.py [--size MiB] [--runs N] [--dir DIR]
"""

import argparse
import os
import statistics
import sys
import threading
import time

import libshred

TARGET = 1.2


def victim(directory: str, size: int) -> str:
    path = os.path.join(directory, "busy-thread-victim")
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(size >> 20):
            out.write(block)
        out.flush()
        os.fsync(out.fileno())
    return path


def timed_shred(path: str) -> float:
    start = time.perf_counter()
    libshred.shred(path)
    return time.perf_counter() - start


def busy(stop: threading.Event) -> None:
    count = 0
    while not stop.is_set():
        count += 1  # pure Python: holds the GIL but for the switch interval


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=128, help="MiB (default 128)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=".", help="where the victim is made (on the disk to measure)")
    args = parser.parse_args()
    size = args.size << 20
    alone, beside = [], []
    for _ in range(args.runs):
        alone.append(timed_shred(victim(args.dir, size)))
        path = victim(args.dir, size)
        stop = threading.Event()
        thread = threading.Thread(target=busy, args=(stop,))
        thread.start()
        try:
            beside.append(timed_shred(path))
        finally:
            stop.set()
            thread.join()
    a, b = statistics.median(alone), statistics.median(beside)
    ratio = b / a
    verdict = "met" if ratio <= TARGET else "MISSED"
    print(f"| {args.size} MiB Quick, main thread: alone | {a:.3f} s |")
    print(f"| {args.size} MiB Quick, main thread: beside a busy Python thread | {b:.3f} s |")
    print(f"| beside ÷ alone (target {TARGET}) | {ratio:.2f} | {verdict} |")
    print(f"libshred {libshred.version()} at {libshred.LIBRARY_PATH}, Python {sys.version.split()[0]}, "
          f"{args.runs} runs per line")
    return 0


if __name__ == "__main__":
    sys.exit(main())

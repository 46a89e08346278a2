#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a progress callback costs beside a busy Python thread, in two lines:

1. a shred with on_event beside a busy Python thread, against the same
   shred alone (target: at most 1.2 times);
2. wipe_free_space with on_event beside a busy thread, against it without
   on_event (target: at most 1.2 times; the file system stays full for
   as long as it runs).

Every event waits for the GIL, which a busy thread holds for its switch
interval (5 ms): unpaced, a 1 MiB-chunked shred or a free-space wipe makes
thousands of events. The package asks the library for one PROGRESS event
per DEFAULT_PROGRESS_INTERVAL_MS (100 ms) where it paces them;
--interval 0 measures the unpaced calls.

Alternates the lines run after run, each on a fresh victim written and
synced before it and not timed, and prints medians and ratios beside the
targets. Figures from one run of a machine, not a test.

Usage: LIBSHRED_LIBRARY=build/release/libshred.so.1 PYTHONPATH=python/src \\
       python/bench/progress_pacing.py [--size MiB] [--runs N] [--dir DIR]
       [--free-space DIR] [--interval MS]
--free-space names a directory on a small file system of its own (a
tmpfs or loop mount): the wipe fills that file system, each run.
"""

import argparse
import os
import statistics
import sys
import threading
import time
from typing import Callable, List, Optional

import libshred

TARGET = 1.2


def victim(directory: str, size: int) -> str:
    path = os.path.join(directory, "progress-pacing-victim")
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(size >> 20):
            out.write(block)
        out.flush()
        os.fsync(out.fileno())
    return path


def busy(stop: threading.Event) -> None:
    count = 0
    while not stop.is_set():
        count += 1  # pure Python: holds the GIL but for the switch interval


def timed(work: Callable[[], object], beside_busy: bool) -> float:
    stop = threading.Event()
    thread = threading.Thread(target=busy, args=(stop,)) if beside_busy else None
    if thread is not None:
        thread.start()
    try:
        start = time.perf_counter()
        work()
        return time.perf_counter() - start
    finally:
        stop.set()
        if thread is not None:
            thread.join()


def line(label: str, alone: List[float], beside: List[float], events: int) -> None:
    a, b = statistics.median(alone), statistics.median(beside)
    ratio = b / a
    verdict = "met" if ratio <= TARGET else "MISSED"
    print(f"| {label}: alone, no on_event | {a:.3f} s |")
    print(f"| {label}: with on_event beside a busy thread ({events} events) | {b:.3f} s |")
    print(f"| {label}: ratio (target {TARGET}) | {ratio:.2f} | {verdict} |")


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--size", type=int, default=128, help="MiB (default 128)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default=".", help="where the victim is made (on the disk to measure)")
    parser.add_argument("--free-space", help="a directory on a small file system of its own")
    parser.add_argument("--interval", type=int, default=None, help="progress_interval_ms (default: the package's)")
    args = parser.parse_args()
    size = args.size << 20
    counted = [0]

    def on_event(event: libshred.Event[str]) -> None:
        counted[0] += 1

    pace: Optional[int] = args.interval
    alone, beside = [], []
    for _ in range(args.runs):
        path = victim(args.dir, size)
        alone.append(timed(lambda: libshred.shred(path), beside_busy=False))
        path = victim(args.dir, size)
        counted[0] = 0
        beside.append(timed(lambda: libshred.shred(path, on_event=on_event, progress_interval_ms=pace), True))
    line(f"{args.size} MiB Quick shred", alone, beside, counted[0])

    if args.free_space:
        alone, beside = [], []
        for _ in range(args.runs):
            alone.append(timed(lambda: libshred.wipe_free_space(args.free_space), beside_busy=False))
            counted[0] = 0
            beside.append(
                timed(lambda: libshred.wipe_free_space(args.free_space, on_event=on_event,
                                                       progress_interval_ms=pace), True)
            )
        line("wipe_free_space", alone, beside, counted[0])

    from libshred import _ffi

    print(f"libshred {libshred.version()} at {libshred.LIBRARY_PATH} (paces progress: {_ffi.PACING}), "
          f"Python {sys.version.split()[0]}, {args.runs} runs per line")
    return 0


if __name__ == "__main__":
    sys.exit(main())

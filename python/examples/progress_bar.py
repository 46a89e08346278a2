#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Shred a tree under a progress bar over the whole walk, as tqdm draws one.

The walk is counted first (walk_totals=True: the library's statx pass),
so every event carries walk_bytes_total and walk_files_total; the bar
follows the bytes of the files done plus the file being written. PROGRESS
events come at most every 100 ms per file (the package's default pace),
so the callback never holds the I/O back. No dependency: the bar is a
line of text redrawn on standard error. With tqdm installed, tqdm(total=
walk_bytes_total) and update() per event draw the same.

Usage: PYTHONPATH=python/src python/examples/progress_bar.py DIRECTORY
"""

import errno
import os
import sys
import threading

import libshred
from libshred import EventKind


class TextBar:
    """A tqdm-style bar: [#####.....]  52%  3/7 files."""

    WIDTH = 30

    def __init__(self) -> None:
        self.total_bytes = -1
        self.total_files = -1
        self.done_bytes = 0  # of the files finished
        self.sizes: "dict[str, int]" = {}  # files in progress (a walk runs several at once)
        self.written: "dict[str, int]" = {}  # of each, its share written so far
        self.files = 0
        self.lock = threading.Lock()

    def on_event(self, event: "libshred.Event[str]") -> None:
        with self.lock:
            if event.walk_bytes_total >= 0:
                self.total_bytes, self.total_files = event.walk_bytes_total, event.walk_files_total
            path = event.path
            if event.kind == EventKind.FILE_STARTED:
                self.sizes[path] = event.file_size
                self.written[path] = 0
            elif event.kind == EventKind.PROGRESS and event.bytes_total > 0:
                # bytes_done counts every pass: scale it to the file's size.
                self.written[path] = event.bytes_done * self.sizes.get(path, 0) // event.bytes_total
            elif event.kind in (EventKind.FILE_DONE, EventKind.FILE_FAILED):
                self.done_bytes += self.sizes.pop(path, 0)
                self.written.pop(path, None)
                self.files += event.kind == EventKind.FILE_DONE
            self.draw()

    def draw(self) -> None:
        if self.total_bytes <= 0:
            fraction = 1.0 if self.total_bytes == 0 else 0.0
        else:
            fraction = min(1.0, (self.done_bytes + sum(self.written.values())) / self.total_bytes)
        filled = int(fraction * self.WIDTH)
        files = f"{self.files}/{self.total_files}" if self.total_files >= 0 else str(self.files)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (self.WIDTH - filled)}] {fraction:4.0%}  {files} files")
        sys.stderr.flush()


def count_tree(top: str) -> "tuple[int, int]":
    files = size = 0
    for directory, _, names in os.walk(top):
        for name in names:
            status = os.lstat(os.path.join(directory, name))
            if status.st_mode & 0o170000 == 0o100000:
                files, size = files + 1, size + status.st_size
    return files, size


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    bar = TextBar()
    try:
        try:
            outcome = libshred.shred(sys.argv[1], recursive=True, walk_totals=True, on_event=bar.on_event)
        except libshred.ShredError as exc:
            if exc.errno != errno.ENOSYS:
                raise
            # A library that does not count a walk first: count it here.
            bar.total_files, bar.total_bytes = count_tree(sys.argv[1])
            outcome = libshred.shred(sys.argv[1], recursive=True, on_event=bar.on_event)
    except libshred.ShredError as exc:
        sys.stderr.write("\n")
        print(f"progress_bar: {exc} ({exc.message})", file=sys.stderr)
        return 1
    sys.stderr.write("\n")
    print(f"{outcome.files_shredded} files, {outcome.bytes_written} bytes written in {outcome.duration_ms} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())

# SPDX-License-Identifier: MIT
"""wipe_free_space() on a tmpfs of its own, and placement in events."""

import errno
import os
import subprocess
import threading

import pytest

import libshred
from libshred import EventKind, Placement


@pytest.fixture
def small_fs(tmp_path):
    """A 1 MiB tmpfs mounted for the test: filling any other file system
    would starve the machine, so without root the test is skipped."""
    if os.geteuid() != 0:
        pytest.skip("a file system of its own needs root (mounting)")
    mount_point = tmp_path / "fs"
    mount_point.mkdir()
    result = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=1m", "libshred-test", str(mount_point)],
        capture_output=True,
    )
    if result.returncode != 0:
        pytest.skip("tmpfs mount failed")
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=False)


def test_wipe_fills_every_pass_and_leaves_nothing(small_fs):
    (small_fs / "kept").write_bytes(b"another program's file")
    kinds = []
    outcome = libshred.wipe_free_space(small_fs, method="dod3", on_event=lambda e: kinds.append(e.kind))
    assert outcome.passes_completed == 3
    assert outcome.bytes_written > 3 * 512 * 1024
    assert kinds[0] == EventKind.FILE_STARTED and kinds[-1] == EventKind.FILE_DONE
    assert kinds.count(EventKind.PASS_STARTED) == 3
    assert sorted(os.listdir(small_fs)) == ["kept"]
    assert (small_fs / "kept").read_bytes() == b"another program's file"


def test_wipe_cancelled_gives_the_space_back(small_fs):
    stop = threading.Event()

    def on_event(event):
        if event.kind == EventKind.PROGRESS:
            stop.set()

    with pytest.raises(libshred.ShredError) as raised:
        libshred.wipe_free_space(small_fs, on_event=on_event, cancel=stop)
    assert raised.value.errno == errno.ECANCELED
    assert os.listdir(small_fs) == []


def test_file_done_carries_the_placement(small_fs):
    target = small_fs / "file"
    target.write_bytes(b"memory" * 100)
    placements = []

    def on_event(event):
        if event.kind == EventKind.FILE_DONE:
            placements.append(event.placement)

    outcome = libshred.shred(target, on_event=on_event)
    assert placements == [Placement.UNKNOWN]  # tmpfs keeps no extent map
    assert outcome.files_placement_unknown == 1

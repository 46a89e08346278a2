# SPDX-License-Identifier: MIT
"""wipe_free_space() on a tmpfs of its own, and placement in events."""

import errno
import os
import resource
import shutil
import signal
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


@pytest.mark.parametrize("limit", [8192, 0])
def test_wipe_under_a_file_size_limit_fills_or_says_what_stayed_free(small_fs, limit):
    # Python ignores SIGXFSZ: each file stops at the limit with EFBIG, and
    # the wipe makes more of them; where none can take a byte, it fails.
    assert signal.getsignal(signal.SIGXFSZ) == signal.SIG_IGN
    before = os.statvfs(small_fs)
    kept = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, kept[1]))
    try:
        if limit:
            outcome = libshred.wipe_free_space(small_fs)
        else:
            with pytest.raises(libshred.ShredError) as raised:
                libshred.wipe_free_space(small_fs)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, kept)
    if limit:
        assert outcome.bytes_written >= (before.f_bfree - 16) * before.f_frsize
    else:
        assert raised.value.errno == errno.EFBIG
        assert "(File too large): 0 bytes written, " in raised.value.message
    assert os.listdir(small_fs) == []
    assert os.statvfs(small_fs).f_bfree >= before.f_bfree - 16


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


@pytest.fixture
def small_ext4(tmp_path):
    """A 16 MiB ext4 image mounted through a loop device the kernel picks:
    its free space, unlike tmpfs's, is not all a file can take."""
    if os.geteuid() != 0 or shutil.which("mkfs.ext4") is None:
        pytest.skip("an ext4 image of its own needs root and mkfs.ext4")
    image, mount_point = tmp_path / "ext4.img", tmp_path / "ext4"
    mount_point.mkdir()
    with open(image, "wb") as out:
        out.truncate(16 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True, capture_output=True)
    if subprocess.run(["mount", "-o", "loop", str(image), str(mount_point)], capture_output=True).returncode:
        pytest.skip("loop mount failed")
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=False)


@pytest.mark.parametrize("fs", ["small_fs", "small_ext4"])
def test_the_last_progress_event_is_at_the_total(request, fs):
    events = []
    outcome = libshred.wipe_free_space(request.getfixturevalue(fs), on_event=events.append)
    progress = [e for e in events if e.kind == EventKind.PROGRESS]
    done = events[-1]
    assert done.kind == EventKind.FILE_DONE
    assert done.bytes_done == done.bytes_total == outcome.bytes_written
    assert progress[-1].bytes_done == outcome.bytes_written
    assert progress[-1].bytes_total == progress[-1].bytes_done  # a bar ends at 100 %

# SPDX-License-Identifier: MIT
"""storage_info() on a tmpfs."""

import os
import subprocess
from pathlib import Path

import pytest

import libshred
from libshred import Storage


def _is_tmpfs(path: str) -> bool:
    try:
        with open("/proc/self/mountinfo") as mounts:
            for line in mounts:
                fields = line.split()
                if fields[4] == path:
                    return fields[fields.index("-") + 1] == "tmpfs"
    except OSError:
        pass
    return False


@pytest.fixture
def tmpfs(tmp_path):
    """A directory on a tmpfs: one mounted for the test when root, else
    /dev/shm when it is a tmpfs; otherwise the test is skipped."""
    mount_point = tmp_path / "tmpfs"
    mount_point.mkdir()
    if os.geteuid() == 0:
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=1m", "libshred-test", str(mount_point)],
            capture_output=True,
        )
        if mounted.returncode == 0:
            try:
                yield mount_point
            finally:
                subprocess.run(["umount", str(mount_point)], check=True)
            return
    if _is_tmpfs("/dev/shm"):
        yield Path("/dev/shm")
        return
    pytest.skip("no tmpfs: not root (or mount refused) and /dev/shm is not a tmpfs")


def test_storage_info_on_tmpfs(tmpfs, storage_info_exported):
    info = libshred.storage_info(tmpfs)
    assert info.fs_type == "tmpfs"
    assert info.ram is True
    assert info.has(Storage.RAM) is True
    assert Storage.RAM in info.flags and Storage.RAM in info.known
    assert info.copy_on_write in (False, None)
    assert info.pseudo in (False, None)
    assert info.path == str(tmpfs)


def test_storage_info_follows_into_a_file_on_tmpfs(tmpfs, tmp_path, storage_info_exported):
    victim = tmpfs / f"libshred-storage-{os.getpid()}"
    victim.write_bytes(b"x")
    try:
        assert libshred.storage_info(str(victim)).fs_type == "tmpfs"
    finally:
        victim.unlink()


def test_an_unknown_property_is_none_not_false():
    info = libshred.StorageInfo("p", "", "", Storage(0), Storage(0))
    assert info.ram is None and info.has(Storage.FLASH) is None
    info = libshred.StorageInfo("p", "ext4", "/dev/x", Storage(0), Storage.FLASH)
    assert info.flash is False

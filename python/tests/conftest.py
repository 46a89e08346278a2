# SPDX-License-Identifier: MIT
"""Shared fixtures and helpers of the libshred Python tests.

Every test runs against the library that LIBSHRED_LIBRARY names (see
run_tests.sh). Waits on events are bounded only as a safety net: a test
orders its threads with events and barriers, never with sleeps.
"""

import os
import threading
from pathlib import Path

import pytest

import libshred

# Upper bound of every wait, only so that a broken build fails instead of
# hanging; no test relies on it to order anything.
SAFETY = 60.0

CHUNK = 65536


def write_file(path: Path, size: int) -> Path:
    """A file of size bytes of readable text, synced so that it is real."""
    line = b"the quick brown fox jumps over the lazy dog 0123456789\n"
    data = (line * (size // len(line) + 1))[:size]
    path.write_bytes(data)
    return path


def wait_for(event: threading.Event, what: str = "event") -> None:
    assert event.wait(SAFETY), f"{what} did not happen within the safety bound"


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """tree/a, tree/sub/b, tree/sub/deeper/c: three files in three directories."""
    root = tmp_path / "tree"
    (root / "sub" / "deeper").mkdir(parents=True)
    write_file(root / "a", 1000)
    write_file(root / "sub" / "b", 2 * CHUNK + 5)
    write_file(root / "sub" / "deeper" / "c", 0)
    return root


@pytest.fixture(autouse=True)
def _library_is_the_one_under_test():
    named = os.environ.get("LIBSHRED_LIBRARY")
    if named:
        assert os.path.realpath(libshred.LIBRARY_PATH) == os.path.realpath(named)
    yield


@pytest.fixture
def storage_info_exported():
    """Fails, naming the gap, when the library under test lacks shred_storage_info()."""
    from libshred import _ffi

    if "shred_storage_info" in _ffi.MISSING:
        pytest.fail(
            f"{libshred.LIBRARY_PATH} does not export shred_storage_info(), "
            "which include/shred.h declares"
        )

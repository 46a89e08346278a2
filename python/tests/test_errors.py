# SPDX-License-Identifier: MIT
"""Every failure is a ShredError with the right errno, filename and message,
and calls on different threads keep their own."""

import errno
import os
import threading

import pytest

import libshred
from libshred import EventKind, ShredError

from conftest import SAFETY, write_file


def raises(errno_value, path, **options):
    with pytest.raises(ShredError) as info:
        libshred.shred(path, **options)
    error = info.value
    assert isinstance(error, OSError)
    assert error.errno == errno_value, (os.strerror(error.errno), error.message)
    assert error.filename == path  # the caller's own object, as with os functions
    assert error.message and error.strerror == error.message
    assert str(error) == f"[Errno {errno_value}] {error.message}"
    assert isinstance(error.outcome, libshred.Outcome)
    assert error.outcome.error == errno_value
    assert error.outcome.message == error.message
    return error


def test_a_missing_path_is_enoent(tmp_path):
    missing = tmp_path / "missing"
    error = raises(errno.ENOENT, missing)
    assert str(missing) in error.message
    assert error.outcome.files_shredded == 0


def test_an_empty_path_is_einval():
    raises(errno.EINVAL, "")


@pytest.mark.parametrize(
    "options",
    [{"method": 99}, {"method": -1}, {"method": "custom", "passes": 101}, {"method": "custom", "passes": -3}],
)
def test_a_bad_option_is_einval_and_touches_nothing(tmp_path, options):
    victim = write_file(tmp_path / "f", 100)
    raises(errno.EINVAL, victim, **options)
    assert victim.read_bytes() == write_file(tmp_path / "g", 100).read_bytes()


def test_a_directory_without_recursive_is_eisdir(tree):
    raises(errno.EISDIR, tree)
    assert (tree / "a").exists()


def test_a_link_named_at_the_top_is_eloop_and_nothing_is_followed(tmp_path):
    target = write_file(tmp_path / "target", 100)
    link = tmp_path / "link"
    link.symlink_to(target)
    raises(errno.ELOOP, link)
    assert link.is_symlink() and target.stat().st_size == 100


def test_the_working_directory_and_its_ancestors_are_eperm(tree, monkeypatch):
    monkeypatch.chdir(tree / "sub")
    raises(errno.EPERM, ".", recursive=True)
    raises(errno.EPERM, tree, recursive=True)
    raises(errno.EPERM, tree / "sub", recursive=True)
    assert (tree / "a").exists() and (tree / "sub" / "b").exists()


def test_the_root_is_eperm():
    # Never recursive here: even a broken check could not walk "/".
    raises(errno.EPERM, "/")


def test_a_fifo_is_refused(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    raises(errno.EINVAL, fifo)
    assert fifo.exists()


def test_a_hard_linked_file_in_a_walk_is_emlink_and_left(tree, tmp_path):
    os.link(tree / "a", tmp_path / "outside")
    events = []
    error = raises(errno.EMLINK, tree, recursive=True, on_event=events.append)
    assert (tree / "a").exists()
    assert error.outcome.files_left == 1
    assert error.outcome.files_shredded == 2
    left = [e for e in events if e.kind == EventKind.ENTRY_LEFT]
    assert [(e.path, e.reason, e.error) for e in left] == [
        (str(tree / "a"), libshred.Reason.HARD_LINKS, errno.EMLINK)
    ]


def test_two_threads_failing_at_once_keep_their_own_messages(tmp_path):
    # Both calls are held inside the library at their first event until the
    # other one is there too; then both go on and fail.
    barrier = threading.Barrier(2, timeout=SAFETY)
    errors = {}

    def run(name):
        top = tmp_path / name
        top.mkdir()
        write_file(top / f"{name}-linked", 10)
        os.link(top / f"{name}-linked", tmp_path / f"{name}-outside")
        met = []

        def on_event(event):
            if not met:
                met.append(event)
                barrier.wait()

        try:
            libshred.shred(top, recursive=True, on_event=on_event)
        except ShredError as exc:
            errors[name] = exc

    threads = [threading.Thread(target=run, args=(name,)) for name in ("first", "second")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SAFETY)
        assert not t.is_alive()

    assert sorted(errors) == ["first", "second"]
    for name, other in (("first", "second"), ("second", "first")):
        error = errors[name]
        assert error.errno == errno.EMLINK
        assert error.filename == tmp_path / name
        assert f"{name}-linked" in error.message
        assert f"{other}-linked" not in error.message
        assert error.outcome.message == error.message


def test_storage_info_of_a_missing_path_is_enoent(tmp_path, storage_info_exported):
    with pytest.raises(ShredError) as info:
        libshred.storage_info(tmp_path / "missing")
    assert info.value.errno == errno.ENOENT
    assert info.value.filename == tmp_path / "missing"

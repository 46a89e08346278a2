# SPDX-License-Identifier: MIT
"""Every failure is a ShredError built as os builds its errors: the os
subclass its errno stands for, strerror as os.strerror gives it, the
failing entry from the events (never from the message's words), the
operand, the library's message in its own attribute, every failure of a
walk, and OSError's str(); calls on different threads keep their own. A
bad argument is a ValueError or TypeError before any call."""

import errno
import io
import logging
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
    assert isinstance(error, type(OSError(errno_value, "")))
    assert error.errno == errno_value, (os.strerror(error.errno), error.message)
    assert error.filename == os.fspath(path)  # str or bytes, as os functions give it
    assert error.filename2 == os.fspath(path)
    assert error.strerror == os.strerror(errno_value)
    assert error.message and error.message != error.strerror
    assert isinstance(error.outcome, libshred.Outcome)
    assert error.outcome.error == errno_value
    assert error.outcome.message == error.message
    assert error.failures == [(os.fspath(path), errno_value, error.message)]
    assert isinstance(error.failures[0], libshred.Failure)
    return error


@pytest.mark.parametrize(
    "code, os_class",
    [
        (errno.ENOENT, FileNotFoundError),
        (errno.EEXIST, FileExistsError),
        (errno.EISDIR, IsADirectoryError),
        (errno.ENOTDIR, NotADirectoryError),
        (errno.EACCES, PermissionError),
        (errno.EPERM, PermissionError),
        (errno.EAGAIN, BlockingIOError),
        (errno.EINTR, InterruptedError),
        (errno.ESRCH, ProcessLookupError),
        (errno.ETIMEDOUT, TimeoutError),
        (errno.EPIPE, BrokenPipeError),
        (errno.EMLINK, OSError),
        (errno.ECANCELED, OSError),
    ],
)
def test_each_errno_has_the_os_subclass_and_stays_a_shred_error(code, os_class):
    error = ShredError(code, "message", "name")
    assert type(OSError(code, "")) is os_class
    assert isinstance(error, os_class) and isinstance(error, ShredError)
    assert error.errno == code and error.filename == "name" and error.message == "message"
    assert type(error).__module__ == "libshred"
    assert getattr(libshred, type(error).__name__) is type(error)


def test_a_missing_path_is_file_not_found(tmp_path):
    missing = tmp_path / "missing"
    error = raises(errno.ENOENT, missing)
    assert isinstance(error, FileNotFoundError)
    assert str(missing) in error.message
    assert str(error) == str(FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(missing)))
    assert f"{error.strerror}: {error.filename}".count(str(missing)) == 1
    assert error.outcome.files_shredded == 0


@pytest.mark.parametrize("name", ["a", "stat", "File", "Cannot", "No"])
def test_a_name_that_occurs_in_the_message_is_the_filename(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    error = raises(errno.ENOENT, name)
    assert str(error) == f"[Errno {errno.ENOENT}] No such file or directory: {name!r}"


def test_an_empty_path_is_einval():
    error = raises(errno.EINVAL, "")
    assert str(error) == f"[Errno {errno.EINVAL}] Invalid argument: ''"


def test_str_shows_the_operand_where_the_entry_is_another():
    error = ShredError(errno.EMLINK, "message", "d/d0/f0", None, "d")
    assert str(error) == f"[Errno {errno.EMLINK}] {os.strerror(errno.EMLINK)}: 'd/d0/f0' -> 'd'"
    assert str(error) == str(OSError(errno.EMLINK, os.strerror(errno.EMLINK), "d/d0/f0", None, "d"))


BAD_ARGUMENTS = [
    ({"method": 99}, ValueError),
    ({"method": -1}, ValueError),
    ({"method": "shredder"}, ValueError),
    ({"method": 1.5}, TypeError),
    ({"threads": -1}, ValueError),
    ({"threads": 2**31}, ValueError),
    ({"threads": "8"}, TypeError),
    ({"passes": 0, "method": "custom"}, ValueError),
    ({"passes": 3}, ValueError),
    ({"progress_interval_ms": -1}, ValueError),
    ({"on_event": "print"}, TypeError),
    ({"onexc": 1}, TypeError),
    ({"cancel": True}, TypeError),
    ({"dir_fd": "3"}, TypeError),
]


@pytest.mark.parametrize("options, kind", BAD_ARGUMENTS)
def test_every_bad_argument_raises_before_any_call(tmp_path, options, kind):
    victim = write_file(tmp_path / "f", 100)
    for call in (
        lambda: libshred.shred(victim, **options),
        lambda: libshred.shred_many([victim], **options),
        lambda: libshred.Job.start(victim, **options),
    ):
        with pytest.raises(kind):
            call()
    assert victim.read_bytes() == write_file(tmp_path / "g", 100).read_bytes()


def test_a_directory_without_recursive_is_a_directory_error(tree):
    assert isinstance(raises(errno.EISDIR, tree), IsADirectoryError)
    assert (tree / "a").exists()


def test_a_link_named_at_the_top_is_eloop_and_nothing_is_followed(tmp_path):
    target = write_file(tmp_path / "target", 100)
    link = tmp_path / "link"
    link.symlink_to(target)
    raises(errno.ELOOP, link)
    assert link.is_symlink() and target.stat().st_size == 100


def test_the_working_directory_and_its_ancestors_are_permission_errors(tree, monkeypatch):
    monkeypatch.chdir(tree / "sub")
    for path in (".", tree, tree / "sub"):
        assert isinstance(raises(errno.EPERM, path, recursive=True), PermissionError)
    assert (tree / "a").exists() and (tree / "sub" / "b").exists()


def test_the_root_is_eperm():
    # Never recursive here: even a broken check could not walk "/".
    raises(errno.EPERM, "/")


def test_a_fifo_is_refused(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    raises(errno.EINVAL, fifo)
    assert fifo.exists()


def _tree_with_two_linked_files(tree, tmp_path):
    os.link(tree / "a", tmp_path / "outside-a")
    os.link(tree / "sub" / "b", tmp_path / "outside-b")
    return sorted([str(tree / "a"), str(tree / "sub" / "b")])


def test_a_walk_names_the_failing_entry_and_the_operand(tree, tmp_path):
    linked = _tree_with_two_linked_files(tree, tmp_path)
    with pytest.raises(ShredError) as info:
        libshred.shred(tree, recursive=True)
    error = info.value
    assert error.errno == errno.EMLINK
    # Without events the walk names no entry: the operand, never a guess
    # from the message's words.
    assert error.filename == str(tree) and error.filename2 == str(tree)
    assert error.failures == [(error.filename, errno.EMLINK, error.message)]
    assert error.outcome.files_left == 2 and error.outcome.files_shredded == 1


def test_a_relative_walk_failure_names_its_entry_as_the_event_does(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("d/d0")
    write_file(tmp_path / "d" / "d0" / "f0", 10)
    os.link("d/d0/f0", "outside")
    for options in ({"on_event": lambda event: None}, {"onexc": lambda function, path, exc: None}):
        with pytest.raises(ShredError) as info:
            libshred.shred("d", recursive=True, strict=True, **options)
        error = info.value
        assert (error.filename, error.filename2) == ("d/d0/f0", "d")
        assert str(error) == f"[Errno {errno.EMLINK}] {os.strerror(errno.EMLINK)}: 'd/d0/f0' -> 'd'"


def test_with_events_every_failure_of_a_walk_is_there(tree, tmp_path):
    linked = _tree_with_two_linked_files(tree, tmp_path)
    events = []
    with pytest.raises(ShredError) as info:
        libshred.shred(tree, recursive=True, threads=4, on_event=events.append)
    error = info.value
    assert sorted(path for path, _, _ in error.failures) == linked
    assert {code for _, code, _ in error.failures} == {errno.EMLINK}
    assert (error.filename, error.errno, error.message) in error.failures
    left = [e for e in events if e.kind == EventKind.ENTRY_LEFT]
    assert sorted(e.path for e in left) == linked


def test_onexc_is_called_for_each_failure_and_the_call_returns(tree, tmp_path):
    linked = _tree_with_two_linked_files(tree, tmp_path)
    seen = []
    outcome = libshred.shred(tree, recursive=True, onexc=lambda *arguments: seen.append(arguments))
    assert sorted(path for _, path, _ in seen) == linked
    for function, path, exc in seen:
        assert function is libshred.shred  # as shutil.rmtree names the function that failed
        assert isinstance(exc, ShredError) and exc.errno == errno.EMLINK
        assert exc.filename == path and exc.filename2 == str(tree)
    assert not outcome.ok and not outcome.complete
    assert (tree / "a").exists()


def test_onexc_hears_a_failure_that_came_without_an_event(tmp_path):
    missing = tmp_path / "missing"
    seen = []
    outcome = libshred.shred(missing, onexc=lambda function, path, exc: seen.append((path, exc.errno)))
    assert seen == [(str(missing), errno.ENOENT)]
    assert outcome.error == errno.ENOENT


def test_an_exception_in_onexc_stops_the_walk_and_is_raised(tree, tmp_path):
    _tree_with_two_linked_files(tree, tmp_path)

    def stop(function, path, exc):
        raise RuntimeError(f"stop at {path}")

    with pytest.raises(RuntimeError, match="stop at") as info:
        libshred.shred(tree, recursive=True, onexc=stop)
    assert isinstance(info.value.outcome, libshred.Outcome)


NASTY_NAMES = [b"esc\x1b[31mred", b"bad\xffbyte", b"both\x1b]0;title\x07\xfe"]


@pytest.mark.parametrize("name", NASTY_NAMES)
def test_names_with_escapes_and_undecodable_bytes_print_and_log(tmp_path, name):
    missing = os.path.join(os.fsencode(tmp_path), name)
    for path in (missing, os.fsdecode(missing)):
        with pytest.raises(ShredError) as info:
            libshred.shred(path)
        text = str(info.value)
        assert text.startswith(f"[Errno {errno.ENOENT}] ")
        assert repr(path) in text  # quoted as os quotes it
        assert all(c.isprintable() for c in text)
        stream = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", errors="strict")
        print(info.value, file=stream)
        handler = logging.StreamHandler(stream)
        logger = logging.getLogger(f"libshred-test-{id(path)}")
        logger.addHandler(handler)
        logger.propagate = False
        try:
            logger.error("failed: %s", info.value)
            logger.exception("with a traceback", exc_info=info.value)
            handler.flush()
        finally:
            logger.removeHandler(handler)
        stream.flush()
        written = stream.buffer.getvalue()
        assert b"\x1b" not in written and b"\x07" not in written
        assert b"Logging error" not in written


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
        assert error.filename == str(tmp_path / name / f"{name}-linked")
        assert error.filename2 == str(tmp_path / name)
        assert f"{other}-linked" not in error.message
        assert error.outcome.message == error.message


def test_storage_info_of_a_missing_path_is_file_not_found(tmp_path, storage_info_exported):
    with pytest.raises(FileNotFoundError) as info:
        libshred.storage_info(tmp_path / "missing")
    assert isinstance(info.value, ShredError)
    assert info.value.filename == str(tmp_path / "missing")


def test_a_shred_error_pickles_as_its_subclass():
    import pickle

    error = ShredError(errno.ENOENT, "No such thing: x", "x", None, "top", [("x", errno.ENOENT, "m")])
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error)
    assert (copy.errno, copy.filename, copy.filename2, copy.failures) == (
        errno.ENOENT, "x", "top", [("x", errno.ENOENT, "m")]
    )

# SPDX-License-Identifier: MIT
"""One keyword set on every entry point, shutil's shapes where they are
claimed, progress paced by the library, a bounded executor, results as
they complete, and what a stopped batch keeps."""

import ctypes
import errno
import inspect
import os
import threading

import pytest

import libshred
from libshred import EventKind, Job, ShredError, _api, _ffi

from conftest import CHUNK, SAFETY, wait_for, write_file

# Keywords of one entry point only, beside the shared set.
OWN = {"as_completed", "atexit_policy", "timeout"}


def _keywords(function):
    parameters = list(inspect.signature(function).parameters.values())
    assert all(p.kind != p.VAR_KEYWORD for p in parameters), function
    named = [p for p in parameters[1:] if p.name not in OWN]
    assert all(p.kind == p.KEYWORD_ONLY for p in named), function
    return {p.name: p.annotation for p in named}


def test_every_entry_point_takes_the_same_typed_keywords():
    shared = _keywords(libshred.shred)
    executor = libshred.ShredExecutor(max_workers=1)
    for function in (libshred.shred_many, libshred.shred_async, Job.start, executor.submit):
        assert _keywords(function) == shared, function.__qualname__
    free_space = _keywords(libshred.wipe_free_space)
    assert _keywords(Job.start_free_space) == free_space
    assert _keywords(libshred.wipe_free_space_async) == free_space
    assert {name: shared[name] for name in free_space} == free_space
    assert {"require_in_place", "kernel_random", "walk_totals", "progress_interval_ms"} <= set(shared)


def test_a_handler_written_for_shutil_works_unchanged(tmp_path, tree):
    seen = []

    def onexc(function, path, exc):  # shutil.rmtree's shape
        seen.append((function, os.fspath(path), type(exc)))

    os.link(tree / "a", tmp_path / "outside")
    libshred.shred(tree, recursive=True, onexc=onexc)
    libshred.shred_many([tmp_path / "gone"], onexc=onexc)
    assert (libshred.shred, str(tree / "a")) in [(f, p) for f, p, _ in seen]
    assert (libshred.shred_many, str(tmp_path / "gone")) in [(f, p) for f, p, _ in seen]
    assert all(issubclass(kind, OSError) for _, _, kind in seen)


def test_failure_is_a_named_tuple_and_the_error_classes_are_public():
    failure = libshred.Failure("p", errno.ENOENT, "m")
    assert failure == ("p", errno.ENOENT, "m") and failure.path == "p" and failure.errno == errno.ENOENT
    for cls in _api._ERROR_CLASSES.values():
        assert cls.__name__ in libshred.__all__ and getattr(libshred, cls.__name__) is cls
    assert "ShredFileNotFoundError" in libshred.__all__


def test_storage_info_tells_reflink(tmp_path, storage_info_exported):
    info = libshred.storage_info(tmp_path)
    assert info.reflink == info.has(libshred.Storage.REFLINK)


class OptionsSpy:
    """Stands for the library and keeps a copy of each call's options."""

    def __init__(self, lib):
        self._lib = lib
        self.options = []

    def __getattr__(self, name):
        return getattr(self._lib, name)

    def shred_path(self, path, options, outcome):
        given = options._obj
        copy = _ffi.ShredOptions()
        ctypes.memmove(ctypes.byref(copy), ctypes.byref(given), ctypes.sizeof(copy))
        self.options.append(copy)
        return self._lib.shred_path(path, options, outcome)


def test_progress_is_paced_where_the_library_paces_it(tmp_path, monkeypatch):
    spy = OptionsSpy(_api._lib)
    monkeypatch.setattr(_api, "_lib", spy)
    for pace in (None, 0, 250):
        victim = write_file(tmp_path / "f", 3 * CHUNK)
        try:
            libshred.shred(victim, progress_interval_ms=pace, on_event=lambda event: None)
        except ShredError as exc:  # an explicit pace the library cannot honour
            assert exc.errno == errno.ENOSYS and not _ffi.PACING and pace
            assert victim.exists()
            continue
        sent = spy.options[-1]
        if _ffi.PACING:
            assert sent.size == ctypes.sizeof(_ffi.ShredOptions)
            expected = libshred.DEFAULT_PROGRESS_INTERVAL_MS if pace is None else pace
            assert sent.progress_interval_ms == expected
        else:
            assert sent.size == _ffi.OPTIONS_SIZE_BEFORE_PACING
        assert not victim.exists()


def test_the_last_progress_event_of_a_file_is_at_its_total(tmp_path):
    victim = write_file(tmp_path / "f", 5 * CHUNK + 7)
    progress = []
    libshred.shred(
        victim, method="dod3", on_event=lambda e: progress.append(e) if e.kind == EventKind.PROGRESS else None
    )
    assert progress[-1].bytes_done == progress[-1].bytes_total == 3 * (5 * CHUNK + 7)


def test_walk_totals_count_the_whole_tree_first(tree):
    events = []
    if not _ffi.PACING:
        with pytest.raises(ShredError) as info:
            libshred.shred(tree, recursive=True, walk_totals=True, on_event=events.append)
        assert info.value.errno == errno.ENOSYS and (tree / "a").exists()
        return
    libshred.shred(tree, recursive=True, walk_totals=True, on_event=events.append)
    files = [e for e in events if e.kind == EventKind.FILE_STARTED]
    assert files and all(e.walk_files_total == 3 for e in files)
    assert all(e.walk_bytes_total == 1000 + 2 * CHUNK + 5 for e in files)


def _held(count_held, release):
    """on_event holding each call at its first event until release is set;
    count_held is set once that many calls are held."""
    lock = threading.Lock()
    held = set()

    def on_event(event):
        with lock:
            first = event.path not in held
            held.add(event.path)
            if len(held) == count_held[0]:
                count_held[1].set()
        if first:
            wait_for(release, "the release")

    return on_event


def test_the_executor_runs_at_most_max_workers_jobs_at_once(tmp_path):
    victims = [write_file(tmp_path / f"f{i}", 100) for i in range(6)]
    release, two_held = threading.Event(), threading.Event()
    on_event = _held([2, two_held], release)
    with libshred.ShredExecutor(max_workers=2) as executor:
        jobs = [executor.submit(victim, on_event=on_event) for victim in victims]
        wait_for(two_held, "two held jobs")
        assert sum(job.running() for job in jobs) == 2
        assert [job.running() or job.done() for job in jobs[2:]] == [False] * 4
        assert jobs[5].cancel() is True  # pending: it never starts
        release.set()
        outcomes = list(executor.map([write_file(tmp_path / "g", 10)]))
    assert [job.result(SAFETY).files_shredded for job in jobs[:5]] == [1] * 5
    assert jobs[5].cancelled() and victims[5].exists()
    assert outcomes[0].files_shredded == 1 and not any(v.exists() for v in victims[:5])


def test_shred_many_yields_each_outcome_as_its_call_ends(tmp_path):
    # The second call is held in its callback until the first Outcome has
    # reached the caller: a list of Outcomes could never be returned here.
    first_path, held_path = write_file(tmp_path / "first", 100), write_file(tmp_path / "held", 100)
    release = threading.Event()

    def on_event(event):
        if event.path == str(held_path):
            wait_for(release, "the release")

    results = libshred.shred_many([first_path, held_path], on_event=on_event, as_completed=True)
    first = next(results)
    assert first.path == str(first_path) and not first_path.exists() and held_path.exists()
    release.set()
    assert [o.path for o in results] == [str(held_path)]
    assert not held_path.exists()


def test_as_completed_raises_the_first_failure_after_the_last_outcome(tmp_path):
    victim = write_file(tmp_path / "f", 10)
    results = libshred.shred_many([tmp_path / "missing", victim], as_completed=True)
    seen = []
    with pytest.raises(FileNotFoundError) as info:
        for outcome in results:
            seen.append(outcome.ok)
    assert sorted(seen) == [False, True] and not victim.exists()
    assert [o.ok for o in info.value.outcomes] == [False, True]


def test_a_callback_error_in_shred_many_keeps_the_outcomes(tmp_path):
    victims = [write_file(tmp_path / f"f{i}", 10) for i in range(3)]

    def on_event(event):
        if event.kind == EventKind.FILE_DONE:
            raise RuntimeError("stop")

    with pytest.raises(RuntimeError) as info:
        libshred.shred_many(victims, on_event=on_event)
    outcomes = info.value.outcomes
    assert len(outcomes) == 3 and outcomes[0].files_shredded == 1
    assert outcomes[1] is None and outcomes[2] is None  # never started
    assert victims[1].exists() and victims[2].exists()


def test_a_strict_failure_names_what_stayed(tree):
    (tree / "link").symlink_to("a")
    with pytest.raises(ShredError) as info:
        libshred.shred_many([tree], recursive=True, strict=True)
    error = info.value
    assert error.errno == errno.ENOTEMPTY
    assert error.failures == [(str(tree), errno.ENOTEMPTY, error.message)]

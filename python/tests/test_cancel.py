# SPDX-License-Identifier: MIT
"""Stopping a call: a CancelToken or a plain Event set from another thread,
and an exception raised inside on_event or onexc."""

import errno
import signal
import threading
import traceback

import pytest

import libshred
from libshred import CancelToken, EventKind, ShredError
from libshred._api import _CancelWatcher

from conftest import CHUNK, SAFETY, wait_for, write_file


def test_a_cancel_set_before_the_call_stops_it_before_any_pass(tmp_path):
    victim = write_file(tmp_path / "f", 4 * CHUNK)
    original = victim.read_bytes()
    cancel = threading.Event()
    cancel.set()
    with pytest.raises(ShredError) as info:
        libshred.shred(victim, cancel=cancel)
    assert info.value.errno == errno.ECANCELED
    assert victim.read_bytes() == original


def test_cancel_from_another_thread_stops_a_running_call(tmp_path):
    victim = write_file(tmp_path / "f", 8 * CHUNK)
    cancel = threading.Event()
    started = threading.Event()
    cancel_sent = threading.Event()
    after_cancel = []
    result = {}

    def on_event(event):
        if cancel_sent.is_set():
            after_cancel.append(event.kind)
        elif event.kind == EventKind.PROGRESS:
            started.set()
            wait_for(cancel_sent, "the cancel")

    def run():
        try:
            libshred.shred(victim, method="dod7", cancel=cancel, on_event=on_event)
        except ShredError as exc:
            result["error"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    wait_for(started, "the first chunk")
    cancel.set()
    cancel_sent.set()
    worker.join(SAFETY)
    assert not worker.is_alive()

    error = result["error"]
    assert error.errno == errno.ECANCELED
    assert error.outcome.files_failed == 1
    assert error.outcome.passes_completed == 0
    assert victim.exists()  # left under its own name
    assert EventKind.PROGRESS not in after_cancel
    assert after_cancel[-1] == EventKind.FILE_FAILED


def test_the_watcher_of_a_plain_event_sets_the_library_flag_when_it_is_set():
    cancel = threading.Event()
    watcher = _CancelWatcher(cancel)
    assert watcher.flag.value == 0
    cancel.set()
    watcher._thread.join(SAFETY)
    assert watcher.flag.value == 1


def test_the_watcher_ends_when_the_call_ends():
    watcher = _CancelWatcher(threading.Event())
    watcher.finish()
    watcher._thread.join(SAFETY)
    assert not watcher._thread.is_alive()
    assert watcher.flag.value == 0


class Boom(Exception):
    pass


def test_an_exception_in_on_event_stops_the_call_and_is_re_raised(tmp_path, capfd):
    victim = write_file(tmp_path / "f", 8 * CHUNK)
    seen = []

    def exploding_callback(event):
        seen.append(event.kind)
        if event.kind == EventKind.PROGRESS:
            raise Boom("from the callback")

    with pytest.raises(Boom, match="from the callback") as info:
        libshred.shred(victim, method="dod3", on_event=exploding_callback)

    frames = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "exploding_callback" in frames
    # The callback is not called again once it has raised.
    assert seen[-1] == EventKind.PROGRESS and seen.count(EventKind.PROGRESS) == 1
    assert victim.exists()
    assert "Exception ignored" not in capfd.readouterr().err


def test_a_base_exception_in_on_event_is_re_raised_too(tmp_path):
    victim = write_file(tmp_path / "f", 100)

    def interrupt(event):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        libshred.shred(victim, on_event=interrupt)
    assert victim.exists()


def test_an_exception_at_the_last_event_is_still_re_raised(tmp_path):
    victim = write_file(tmp_path / "f", 100)

    def at_the_end(event):
        if event.kind == EventKind.FILE_DONE:
            raise Boom("late")

    with pytest.raises(Boom, match="late"):
        libshred.shred(victim, on_event=at_the_end)
    assert not victim.exists()


def small_files(root, directories, per_directory):
    """Files below one chunk in a few directories, with their contents.
    Quick writes one pass of one chunk to each: the checks a stop is seen
    at (before a pass, before a chunk) all come before a file's first
    write, so a stopped walk leaves each file either gone or untouched."""
    contents = {}
    for d in range(directories):
        (root / f"d{d}").mkdir(parents=True)
        for f in range(per_directory):
            path = write_file(root / f"d{d}" / f"f{f}", 10 + f)
            contents[path] = path.read_bytes()
    return contents


def assert_gone_or_untouched(root, contents):
    """What a stop promises of files that each take one chunk: none is
    left half-written, and none stays but under its own name."""
    remaining = {p for p in root.rglob("*") if p.is_file()}
    assert remaining <= set(contents)
    assert [p for p in remaining if p.read_bytes() != contents[p]] == []
    return remaining


@pytest.mark.parametrize("threads", [1, 0], ids=["one thread", "default workers"])
def test_an_exception_in_on_event_stops_a_walk(tmp_path, threads):
    root = tmp_path / "walk"
    contents = small_files(root, 3, 10)
    seen = []

    def stop_at_first_file(event):
        seen.append(event.kind)
        if event.kind == EventKind.FILE_DONE:
            raise Boom("stop the walk")

    with pytest.raises(Boom) as info:
        libshred.shred(root, recursive=True, threads=threads, on_event=stop_at_first_file)
    assert isinstance(info.value.outcome, libshred.Outcome)
    # The raising event was the callback's last: no file or pass started
    # reached it after the stop. Workers may still end the files whose
    # pass they had written, so only one thread fixes how many stay.
    assert seen[-1] == EventKind.FILE_DONE and seen.count(EventKind.FILE_DONE) == 1
    remaining = assert_gone_or_untouched(root, contents)
    if threads == 1:
        assert len(remaining) == len(contents) - 1


def test_a_cancel_token_is_shared_by_calls_and_reused(tmp_path):
    token = CancelToken()
    first = write_file(tmp_path / "first", 100)
    second = write_file(tmp_path / "second", 100)
    assert libshred.shred(first, cancel=token).files_shredded == 1
    token.cancel()
    with pytest.raises(ShredError) as info:
        libshred.shred(second, cancel=token)
    assert info.value.errno == errno.ECANCELED
    assert second.exists()
    token.clear()
    assert libshred.shred(second, cancel=token).files_shredded == 1
    assert token._flags == {}  # nothing kept of the calls that ended


def test_a_cancel_token_stops_a_running_call_without_a_thread(tmp_path):
    victim = write_file(tmp_path / "f", 8 * CHUNK)
    token = CancelToken()
    threads_before = threading.active_count()
    seen = []

    def on_event(event):
        seen.append(event.kind)
        if event.kind == EventKind.PROGRESS and seen.count(EventKind.PROGRESS) == 1:
            assert not any(t.name == "libshred-cancel" for t in threading.enumerate())
            token.set()

    with pytest.raises(ShredError) as info:
        libshred.shred(victim, method="dod7", cancel=token, on_event=on_event)
    assert info.value.errno == errno.ECANCELED
    assert seen.count(EventKind.PROGRESS) == 1
    assert victim.exists()
    assert threading.active_count() <= threads_before + 1  # at most the helper that ran it


def test_the_sigint_handler_is_never_touched(tmp_path):
    calls = []

    def handler(signum, frame):
        calls.append(signum)

    previous = signal.signal(signal.SIGINT, handler)
    try:
        during = []
        libshred.shred(
            write_file(tmp_path / "f", 10),
            on_event=lambda e: during.append(signal.getsignal(signal.SIGINT)),
        )
        assert during and all(h is handler for h in during)
        assert signal.getsignal(signal.SIGINT) is handler
    finally:
        signal.signal(signal.SIGINT, previous)


def test_with_threads_events_and_exceptions_cross_back_from_the_library(tree):
    kinds = []
    outcome = libshred.shred(tree, recursive=True, threads=4, on_event=lambda e: kinds.append(e.kind))
    assert outcome.files_shredded == 3
    assert kinds.count(EventKind.FILE_DONE) == 3

    # More files than the 4 workers hold in flight: every file whose pass
    # was written before the stop is still removed once its sync returns,
    # but none is started after it.
    again = tree.parent / "again"
    contents = small_files(again, 4, 100)

    def stop(event):
        if event.kind == EventKind.FILE_DONE:
            raise Boom("from a worker")

    with pytest.raises(Boom, match="from a worker"):
        libshred.shred(again, recursive=True, threads=4, on_event=stop)
    assert assert_gone_or_untouched(again, contents)

# SPDX-License-Identifier: MIT
"""Ctrl-C stops a call at once: a real SIGINT sent while a walk runs, with
one and four threads, with the application's own handler and under
asyncio, ends in KeyboardInterrupt carrying the Outcome while part of the
tree is still there. The tree is large enough that a walk ignoring the
interrupt would destroy it whole; what is left is the verdict, not a clock.
And no callback reaches the library unless events were asked for."""

import asyncio
import errno
import os
import signal
import sys
import threading

import pytest

import libshred
from libshred import _api

from conftest import write_file

DIRECTORIES = 10
# Many more files than a walk's workers have in flight at once, each with
# 35 passes synced one after the other: no walk gets through it by the
# time the interrupt comes.
FILES_PER_DIRECTORY = 100
FILE_SIZE = 65536
SIGINT_AFTER = 0.3  # seconds into the call; only when it comes, not a bound


@pytest.fixture
def big_tree(tmp_path):
    root = tmp_path / "big"
    for d in range(DIRECTORIES):
        sub = root / f"d{d}"
        sub.mkdir(parents=True)
        for f in range(FILES_PER_DIRECTORY):
            write_file(sub / f"f{f}", FILE_SIZE)
    return root


def files_in(root):
    return sum(len(files) for _, _, files in os.walk(root))


def sync_call(threads):
    def run(tree):
        libshred.shred(tree, recursive=True, method="gutmann", threads=threads)

    return run


def with_own_handler(tree):
    def handler(signum, frame):
        raise KeyboardInterrupt("from the application's handler")

    previous = signal.signal(signal.SIGINT, handler)
    try:
        sync_call(1)(tree)
    finally:
        signal.signal(signal.SIGINT, previous)


def under_asyncio(tree):
    async def main():
        sync_call(2)(tree)

    asyncio.run(main())


CASES = {
    "one thread": sync_call(1),
    "four threads": sync_call(4),
    "the application's handler": with_own_handler,
    "asyncio": under_asyncio,
}


def interrupted(run, tree):
    timer = threading.Timer(SIGINT_AFTER, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            run(tree)
    finally:
        timer.cancel()
        timer.join()
    return info.value


needs_default_sigint = pytest.mark.skipif(
    signal.getsignal(signal.SIGINT) is not signal.default_int_handler,
    reason="SIGINT does not have Python's default handler here",
)


@needs_default_sigint
@pytest.mark.parametrize("case", list(CASES))
def test_sigint_stops_a_walk_and_carries_the_outcome(big_tree, case):
    total = files_in(big_tree)
    error = interrupted(CASES[case], big_tree)
    outcome = error.outcome
    assert isinstance(outcome, libshred.Outcome)
    assert outcome.error == errno.ECANCELED
    assert outcome.path == str(big_tree)
    left = files_in(big_tree)
    assert left > 0 and outcome.files_shredded < total
    assert outcome.files_shredded + outcome.files_failed + left >= total
    notes = getattr(error, "__notes__", [])
    assert any("stopped" in note and repr(str(big_tree)) in note for note in notes)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


@needs_default_sigint
def test_sigint_stops_shred_async_under_asyncio_run(big_tree):
    total = files_in(big_tree)

    async def main():
        await libshred.shred_async(big_tree, recursive=True, method="gutmann")

    error = interrupted(lambda tree: asyncio.run(main()), big_tree)
    assert not _api._running_jobs  # the job stopped before asyncio.run returned
    assert 0 < files_in(big_tree) <= total
    if sys.version_info >= (3, 11):  # asyncio.run turns the task's cancellation into the interrupt
        assert error.__context__.outcome.error == errno.ECANCELED


class Spy:
    """Stands for the library and records whether each shred_path call got
    an event callback."""

    def __init__(self, lib):
        self._lib = lib
        self.callbacks = []

    def __getattr__(self, name):
        return getattr(self._lib, name)

    def shred_path(self, path, options, outcome):
        self.callbacks.append(bool(options._obj.on_event))
        return self._lib.shred_path(path, options, outcome)


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, False),
        ({"threads": 4, "cancel": libshred.CancelToken()}, False),
        ({"recursive": True, "strict": True}, False),
        ({"on_event": lambda event: None}, True),
        ({"onexc": lambda function, path, exc: None}, True),
    ],
)
def test_a_callback_reaches_the_library_only_when_asked_for(tree, monkeypatch, options, expected):
    spy = Spy(_api._lib)
    monkeypatch.setattr(_api, "_lib", spy)
    libshred.shred(tree, recursive=True, **{k: v for k, v in options.items() if k != "recursive"})
    assert spy.callbacks == [expected]
    assert not tree.exists()

# SPDX-License-Identifier: MIT
"""wipe_free_space(): overwrite the free space of a file system (shred_free_space)."""

from __future__ import annotations

import ctypes
import errno as _errno
import threading
from typing import Optional, Union

from . import _ffi
from ._api import (
    EventCallback,
    Method,
    Outcome,
    PathArg,
    ShredError,
    _CancelWatcher,
    _Dispatcher,
    _error_from,
    _InterruptGuard,
    _lib,
    _method_value,
    _int32,
    _new_outcome,
    _outcome_from,
    _path_bytes,
)


def wipe_free_space(
    path: PathArg,
    method: Union[Method, int, str] = "quick",
    passes: Optional[int] = None,
    on_event: Optional[EventCallback] = None,
    cancel: Optional[threading.Event] = None,
    *,
    zero_pass: bool = False,
) -> Outcome:
    """Overwrite the free space of the file system holding the directory
    path with the method's passes (shred_free_space).

    Reaches the old blocks of files a copy-on-write file system relocated
    (Placement.RELOCATED) and journal copies. Each pass fills the free
    space through files in a fresh hidden directory made in path, syncs
    and removes them; random passes write random data, never zeros. While
    it runs, other programs find that file system full; the space is given
    back at once when the call ends, also on cancel and failure.

    on_event gets FILE_STARTED (file_size: the free space found), then
    PASS_STARTED, PROGRESS (bytes_done, bytes_total over all passes) and
    SYNCING per pass, then FILE_DONE or FILE_FAILED. cancel and Ctrl-C stop
    it as they stop shred(). Returns the Outcome (bytes_written,
    passes_completed); raises ShredError on any failure (ECANCELED when
    stopped).
    """
    raw_path, given, as_bytes = _path_bytes(path)
    value = _int32("method", _method_value(method))
    count = 0 if passes is None else _int32("passes", passes)
    if count and value != Method.CUSTOM:
        raise ValueError("passes applies to the custom method only (method='custom')")
    if "shred_free_space" in _ffi.MISSING:
        raise ShredError(_errno.ENOSYS, "the loaded libshred has no shred_free_space()", path)
    options = _ffi.ShredOptions()
    options.size = ctypes.sizeof(_ffi.ShredOptions)
    options.method = value
    options.passes = count
    options.flags = _ffi.FLAG_ZERO_PASS if zero_pass else 0
    interrupt = _InterruptGuard.enter()
    dispatcher = None
    try:
        if on_event is not None or interrupt is not None:
            dispatcher = _Dispatcher(on_event, cancel, as_bytes, interrupt)
            options.on_event = dispatcher.c_function
        watcher = None
        if cancel is not None:
            watcher = _CancelWatcher(cancel)
            options.cancel = ctypes.pointer(watcher.flag)
        raw = _new_outcome()
        try:
            rc = _lib.shred_free_space(raw_path, ctypes.byref(options), ctypes.byref(raw))
        finally:
            if watcher is not None:
                watcher.finish()
    finally:
        if interrupt is not None:
            interrupt.leave()
    outcome = _outcome_from(raw, given)
    if dispatcher is not None and dispatcher.error is not None:
        error = dispatcher.error
        dispatcher.error = None
        try:
            raise error
        finally:
            del error
    if rc != 0:
        raise _error_from(outcome, path)
    return outcome

# SPDX-License-Identifier: MIT
"""wipe_free_space(): overwrite the free space of a file system (shred_free_space)."""

from __future__ import annotations

import errno as _errno
import threading
from typing import Any, AnyStr, Optional, Union

from . import _ffi
from ._api import (
    EventCallback,
    Method,
    Outcome,
    PathArg,
    ShredError,
    _lib,
    _Request,
    _run_one,
)


class _FreeSpaceRequest(_Request[AnyStr]):
    """A shred_free_space() call, prepared as any shred_path() call is."""

    def call_library(self, options: Any, outcome: Any) -> int:
        return int(_lib.shred_free_space(self.raw, options, outcome))


def wipe_free_space(
    path: PathArg[AnyStr],
    method: Union[Method, int, str] = "quick",
    passes: Optional[int] = None,
    on_event: Optional[EventCallback[AnyStr]] = None,
    cancel: Optional[threading.Event] = None,
    *,
    zero_pass: bool = False,
) -> Outcome[AnyStr]:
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
    if "shred_free_space" in _ffi.MISSING:
        raise ShredError(_errno.ENOSYS, "the loaded libshred has no shred_free_space()", path)
    request: _FreeSpaceRequest[AnyStr] = _FreeSpaceRequest(
        path, method=method, passes=passes, recursive=False, threads=1,
        on_event=on_event, onexc=None, follow_symlinks=False, allow_hard_links=False,
        remove_others=False, zero_pass=zero_pass, dry_run=False, strict=False, dir_fd=None,
    )
    return _run_one(request, cancel)

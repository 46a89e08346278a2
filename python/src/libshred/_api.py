# SPDX-License-Identifier: MIT
"""The Python face of libshred's extended interface."""

from __future__ import annotations

import atexit
import ctypes
import enum
import errno as _errno
import operator
import os
import signal
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, NamedTuple, Optional, Union

from . import _ffi

_lib, LIBRARY_PATH, _VERSION_NUMBER = _ffi.load()

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


# ---- Enumerations --------------------------------------------------------


class Method(enum.IntEnum):
    """Overwrite method (SHRED_METHOD_*)."""

    QUICK = 0  #: 1 random pass
    DOD_3PASS = 1  #: 0x00, 0xFF, random
    DOD_7PASS = 2  #: the 3-pass scheme twice, then random
    GUTMANN = 3  #: Gutmann's 35 passes, published order
    CUSTOM = 4  #: caller-chosen count: 0x00, 0xFF, random, ...

    @property
    def display_name(self) -> str:
        """The library's display name, e.g. "DOD 5220.22-M (3-pass)"."""
        return str(_lib.shred_method_name(int(self)).decode())

    @property
    def passes(self) -> int:
        """The method's own pass count: 1, 3, 7, 35; 0 for CUSTOM."""
        return int(_lib.shred_method_passes(int(self)))


_METHOD_NAMES = {
    "quick": Method.QUICK,
    "dod3": Method.DOD_3PASS,
    "dod_3pass": Method.DOD_3PASS,
    "dod7": Method.DOD_7PASS,
    "dod_7pass": Method.DOD_7PASS,
    "gutmann": Method.GUTMANN,
    "custom": Method.CUSTOM,
}


class EventKind(enum.IntEnum):
    """Kind of an Event (SHRED_EVENT_*)."""

    FILE_STARTED = 1  #: file_size, link_count
    PASS_STARTED = 2  #: pass_index, pass_count, pattern_kind
    PROGRESS = 3  #: bytes_done, bytes_total of this file
    SYNCING = 4  #: pass_index: the pass is being forced to the device
    FILE_DONE = 5  #: the file is gone
    FILE_FAILED = 6  #: error, message
    ENTRY_LEFT = 7  #: entry_type, reason (and error, message for refusals)
    ENTRY_REMOVED = 8  #: entry_type: a link or special file unlinked
    DIR_REMOVED = 9
    DIR_KEPT = 10  #: reason, error, message


class EntryType(enum.IntEnum):
    """Entry type of an Event (SHRED_ENTRY_*)."""

    FILE = 1
    DIRECTORY = 2
    SYMLINK = 3
    FIFO = 4
    SOCKET = 5
    DEVICE = 6


class Reason(enum.IntEnum):
    """Why an entry was left or a directory kept (SHRED_REASON_*)."""

    SPECIAL = 1  #: a link or special file, left by default
    HARD_LINKS = 2  #: a file with other hard links
    OTHER_FS = 3  #: on another file system or a mount point
    PSEUDO_FS = 4  #: on a kernel pseudo file system
    NOT_EMPTY = 5  #: a directory that still holds what stayed
    FAILED = 6  #: a directory below which something failed
    CANCELLED = 7  #: a directory whose walk was stopped
    REMOVE_FAILED = 8  #: the directory's own removal failed
    UNREADABLE = 9  #: the directory could not be opened or read


class Pattern(enum.IntEnum):
    """What one pass writes (SHRED_PATTERN_*)."""

    RANDOM = 0  #: fresh random bytes
    BYTE = 1  #: one byte, repeated
    TRIPLE = 2  #: three bytes, repeated through the pass


class Storage(enum.IntFlag):
    """Properties of the storage under a path (SHRED_STORAGE_*)."""

    COPY_ON_WRITE = 1 << 0  #: btrfs, ZFS, bcachefs, NILFS2, F2FS: new bytes go to new blocks
    DATA_JOURNAL = 1 << 1  #: ext3/ext4 data=journal: copies stay in the journal
    FLASH = 1 << 2  #: non-rotational device: wear levelling may keep old cells
    NETWORK = 1 << 3  #: NFS, CIFS and kin: the server decides
    RAM = 1 << 4  #: tmpfs, ramfs: gone at power-off, but may be in swap
    ENCRYPTED = 1 << 5  #: dm-crypt or fscrypt underneath: old copies are ciphertext
    PSEUDO = 1 << 6  #: proc, sysfs and kin: refused
    REFLINK = 1 << 7  #: blocks may be shared between files: shared copies may exist


class Placement(enum.IntEnum):
    """Where a file's passes landed, as its extent map shows (SHRED_PLACEMENT_*)."""

    IN_PLACE = 1  #: every written extent stayed where it was
    RELOCATED = 2  #: some moved: the old blocks are free space (wipe_free_space)
    SHARED = 3  #: other files (reflinks, snapshots) still reference the old data
    INLINE = 4  #: the data lives in the file system's metadata
    ENCODED = 5  #: stored compressed or encrypted: where the bytes went is not known
    UNKNOWN = 6  #: the file system does not tell


def _enum(cls: Any, value: int) -> Any:
    """value as a member of cls, or the plain int when cls does not know it."""
    try:
        return cls(value)
    except ValueError:
        return value


# ---- Results -------------------------------------------------------------


class VersionInfo(NamedTuple):
    """The version of the library actually loaded."""

    major: int
    minor: int
    patch: int

    def __str__(self) -> str:
        return f"{self.major}.{self.minor}.{self.patch}"


@dataclass(frozen=True)
class Outcome:
    """What one call did (struct shred_outcome).

    error, message: 0 and "" on success. On failure the errno that best
    names the cause and a one-line English message quoting the path (in a
    walk, the last failure's).
    files_*: regular files shredded; failed (left partly or wholly as they
    were); left in place untouched by rule (other hard links, another file
    system, a kernel pseudo file system).
    dirs_*: directories removed; kept (something in them stayed, or their
    removal failed).
    *_left, others_removed: entries that are neither files nor directories,
    by kind: left in place, or removed with remove_others.
    bytes_written, passes_completed: over all files (dry run: 0).
    duration_ms: wall-clock time of the whole call.
    dirs_left: directories of a walk left in place by rule (another mount,
    a kernel pseudo file system); each also fails the call.
    files_in_place .. files_placement_unknown: files shredded, by Placement.
    journal_checkpoints: ext4 journals checkpointed and zeroed (0 or 1).
    """

    path: Union[str, bytes]
    error: int
    message: str
    files_shredded: int
    files_failed: int
    files_left: int
    dirs_removed: int
    dirs_kept: int
    symlinks_left: int
    fifos_left: int
    sockets_left: int
    devices_left: int
    others_removed: int
    bytes_written: int
    passes_completed: int
    duration_ms: int
    dirs_left: int = 0
    files_in_place: int = 0
    files_relocated: int = 0
    files_shared: int = 0
    files_inline: int = 0
    files_encoded: int = 0
    files_placement_unknown: int = 0
    journal_checkpoints: int = 0

    @property
    def ok(self) -> bool:
        """True when the call succeeded (error is 0)."""
        return self.error == 0


_COUNT_FIELDS = [name for name, _ in _ffi.ShredOutcome._fields_][3:]


def _outcome_from(raw: _ffi.ShredOutcome, path: Union[str, bytes]) -> Outcome:
    return Outcome(
        path=path,
        error=int(raw.error),
        message=os.fsdecode(raw.message),
        **{name: int(getattr(raw, name)) for name in _COUNT_FIELDS},
    )


@dataclass(frozen=True)
class Event:
    """One event of a call (struct shred_event), handed to on_event.

    kind tells which fields carry something; the others are 0 or None:
      FILE_STARTED   file_size, link_count
      PASS_STARTED   pass_index (0-based), pass_count, pattern_kind
      PROGRESS       bytes_done, bytes_total (this file, all passes)
      SYNCING        pass_index: the pass is being forced to the device
      FILE_DONE      the file is gone; placement
      FILE_FAILED    error, message, placement (once it was read)
      ENTRY_LEFT     entry_type, reason (and error, message for refusals)
      ENTRY_REMOVED  entry_type: a link or special file unlinked
      DIR_REMOVED
      DIR_KEPT       reason, error, message
    path is the path as the caller gave it, or as the walk built it below
    that ("dir/sub/file"), of the same type (str or bytes) as the caller's.
    entry_type, reason and pattern_kind are enum members (an int the enum
    does not know stays an int), or None where the kind does not use them;
    pattern_kind is set for PASS_STARTED only.
    """

    kind: EventKind
    path: Union[str, bytes]
    file_size: int = 0
    link_count: int = 0
    pass_index: int = 0
    pass_count: int = 0
    pattern_kind: Optional[Pattern] = None
    entry_type: Optional[EntryType] = None
    bytes_done: int = 0
    bytes_total: int = 0
    reason: Optional[Reason] = None
    error: int = 0
    message: Optional[str] = None
    placement: Optional[Placement] = None


def _event_from(raw: _ffi.ShredEvent, as_bytes: bool) -> Event:
    size = raw.size
    values: Dict[str, Any] = {}
    for name, end in _ffi.EVENT_FIELDS:
        values[name] = getattr(raw, name) if end <= size else None
    kind = _enum(EventKind, values["kind"] or 0)
    path = values["path"] or b""
    message = values["message"]
    pattern = values["pattern_kind"] or 0
    entry_type = values["entry_type"] or 0
    reason = values["reason"] or 0
    return Event(
        kind=kind,
        path=path if as_bytes else os.fsdecode(path),
        file_size=values["file_size"] or 0,
        link_count=values["link_count"] or 0,
        pass_index=values["pass_index"] or 0,
        pass_count=values["pass_count"] or 0,
        pattern_kind=_enum(Pattern, pattern) if kind == EventKind.PASS_STARTED else None,
        entry_type=_enum(EntryType, entry_type) if entry_type else None,
        bytes_done=values["bytes_done"] or 0,
        bytes_total=values["bytes_total"] or 0,
        reason=_enum(Reason, reason) if reason else None,
        error=values["error"] or 0,
        message=os.fsdecode(message) if message is not None else None,
        placement=_enum(Placement, values["placement"]) if values["placement"] else None,
    )


@dataclass(frozen=True)
class StorageInfo:
    """What in-place overwriting can reach at a path (struct shred_storage).

    fs_type: the file system's type as /proc/self/mountinfo names it
    ("ext4", "tmpfs"), or "" when it cannot be read.
    source: the mount's source (a device path, a server), or "".
    flags: the properties found to hold.
    known: the properties whose answer is known: a flag outside known is
    neither present nor absent but unknown, and never guessed.
    """

    path: Union[str, bytes]
    fs_type: str
    source: str
    flags: Storage
    known: Storage

    def has(self, prop: Storage) -> Optional[bool]:
        """True or False when the answer for prop is known, else None."""
        if (self.known & prop) != prop:
            return None
        return (self.flags & prop) == prop

    @property
    def copy_on_write(self) -> Optional[bool]:
        return self.has(Storage.COPY_ON_WRITE)

    @property
    def data_journal(self) -> Optional[bool]:
        return self.has(Storage.DATA_JOURNAL)

    @property
    def flash(self) -> Optional[bool]:
        return self.has(Storage.FLASH)

    @property
    def network(self) -> Optional[bool]:
        return self.has(Storage.NETWORK)

    @property
    def ram(self) -> Optional[bool]:
        return self.has(Storage.RAM)

    @property
    def encrypted(self) -> Optional[bool]:
        return self.has(Storage.ENCRYPTED)

    @property
    def pseudo(self) -> Optional[bool]:
        return self.has(Storage.PSEUDO)


class ShredError(OSError):
    """A call of the library failed.

    errno is the errno that best names the cause, filename the path as the
    caller gave it, message (also strerror) the library's one-line English
    message quoting the path, and outcome the Outcome of the call (None
    where the call has none, as for storage_info and verify).
    """

    def __init__(
        self,
        errno: int,
        message: str,
        filename: Any = None,
        outcome: Optional[Outcome] = None,
    ) -> None:
        if filename is None:
            super().__init__(errno, message)
        else:
            super().__init__(errno, message, filename)
        self.message = message
        self.outcome = outcome

    def __str__(self) -> str:
        return f"[Errno {self.errno}] {self.message}"


# ---- Arguments -----------------------------------------------------------


def _path_bytes(path: PathArg) -> "tuple[bytes, Union[str, bytes], bool]":
    """(bytes for C, the caller's path as str or bytes, whether it was bytes).

    ShredError.filename is the caller's own object (a Path stays a Path),
    as the os module does; Outcome.path and Event.path are str or bytes."""
    given = os.fspath(path)
    raw = os.fsencode(given)
    if b"\0" in raw:
        raise ValueError("embedded null byte in path")
    return raw, given, isinstance(given, bytes)


def _method_value(method: Union[Method, int, str]) -> int:
    if isinstance(method, str):
        key = method.strip().lower().replace("-", "_")
        try:
            return int(_METHOD_NAMES[key])
        except KeyError:
            names = ", ".join(sorted(_METHOD_NAMES))
            raise ValueError(f"unknown method {method!r} (one of: {names})") from None
    if isinstance(method, bool) or not isinstance(method, int):
        raise TypeError(f"method must be a Method, an int or a name, not {type(method).__name__}")
    return int(method)


def _int32(name: str, value: Any) -> int:
    """value as a C int32_t: an integer (no float, no bool) that fits."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    number = operator.index(value)
    if not -(2**31) <= number < 2**31:
        raise ValueError(f"{name} {number} does not fit in 32 bits")
    return number


def _options(
    method: Union[Method, int, str],
    passes: Optional[int],
    recursive: bool,
    threads: int,
    follow_links: bool,
    allow_hard_links: bool,
    remove_others: bool,
    zero_pass: bool,
    dry_run: bool,
) -> _ffi.ShredOptions:
    value = _int32("method", _method_value(method))
    count = 0 if passes is None else _int32("passes", passes)
    if count and value != Method.CUSTOM:
        raise ValueError("passes applies to the custom method only (method='custom')")
    flags = 0
    if follow_links:
        flags |= _ffi.FLAG_FOLLOW_TOP_LINK
    if recursive:
        flags |= _ffi.FLAG_RECURSIVE
    if allow_hard_links:
        flags |= _ffi.FLAG_ALLOW_HARD_LINKS
    if remove_others:
        flags |= _ffi.FLAG_REMOVE_OTHERS
    if zero_pass:
        flags |= _ffi.FLAG_ZERO_PASS
    if dry_run:
        flags |= _ffi.FLAG_DRY_RUN
    options = _ffi.ShredOptions()
    options.size = ctypes.sizeof(_ffi.ShredOptions)
    options.method = value
    options.passes = count
    options.flags = flags
    options.threads = _int32("threads", threads)
    return options


def _new_outcome() -> _ffi.ShredOutcome:
    raw = _ffi.ShredOutcome()
    raw.size = ctypes.sizeof(_ffi.ShredOutcome)
    return raw


def _error_from(outcome: Outcome, given: Any) -> ShredError:
    code = outcome.error or _errno.EIO
    message = outcome.message or os.strerror(code)
    return ShredError(code, message, given, outcome)


# ---- Events and cancellation ---------------------------------------------


EventCallback = Callable[[Event], Any]


class _Dispatcher:
    """The ctypes callback of one call: turns raw events into Event objects,
    hands them to on_event and keeps any exception it raises, stopping the
    call, so that the caller can re-raise it."""

    def __init__(
        self,
        on_event: Optional[EventCallback],
        cancel: Optional[threading.Event],
        as_bytes: bool,
        interrupt: Optional["_InterruptGuard"] = None,
    ) -> None:
        self.on_event = on_event
        self.cancel = cancel
        self.as_bytes = as_bytes
        self.interrupt = interrupt
        self.error: Optional[BaseException] = None
        self.c_function = _ffi.EVENT_FN(self._call)

    def _call(self, raw: Any, user: Any) -> int:
        try:
            if self.error is not None:
                return 1
            if self.interrupt is not None and self.interrupt.signalled:
                return 1
            if self.on_event is not None:
                self.on_event(_event_from(raw.contents, self.as_bytes))
            if self.cancel is not None and self.cancel.is_set():
                return 1
            if self.interrupt is not None and self.interrupt.signalled:
                return 1
            return 0
        except BaseException as exc:  # noqa: B902 - re-raised by the caller
            self.error = exc
            return 1


class _InterruptGuard:
    """Ctrl-C during a call made on the main thread.

    Python runs a signal handler when the main thread next executes Python
    code: inside a call, that is at the entry of the event callback, before
    any try block of it, where the KeyboardInterrupt of the default handler
    would be swallowed by ctypes. While the call runs, SIGINT (when it has
    Python's default handler) gets a handler that only notes the signal; the
    callback then stops the call at its next event, and the caller raises
    KeyboardInterrupt once the call has returned and the handler is back.
    """

    def __init__(self) -> None:
        self.signalled = False
        self._previous: Any = None

    @classmethod
    def enter(cls) -> Optional["_InterruptGuard"]:
        if threading.current_thread() is not threading.main_thread():
            return None
        try:
            if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
                return None
            guard = cls()
            guard._previous = signal.signal(signal.SIGINT, guard._note)
        except (ValueError, OSError):  # not the main interpreter, or no signals
            return None
        return guard

    def _note(self, signum: int, frame: Any) -> None:
        self.signalled = True

    def leave(self) -> None:
        """Put the previous handler back; raise KeyboardInterrupt if SIGINT came."""
        signal.signal(signal.SIGINT, self._previous)
        if self.signalled:
            raise KeyboardInterrupt


class _CancelWatcher:
    """Sets the library's cancel flag once a threading.Event is set.

    A small daemon thread waits on the event (in steps of POLL seconds, so
    that it ends soon after the call it serves) and stores 1 in the flag,
    which the library reads before every pass, every chunk and every
    directory entry: a call blocked in a long pass stops at its next chunk.
    """

    POLL = 0.01

    def __init__(self, event: threading.Event) -> None:
        self.flag = ctypes.c_int32(0)
        self._event = event
        self._finished = threading.Event()
        if event.is_set():
            self.flag.value = 1
            return
        self._thread = threading.Thread(target=self._run, name="libshred-cancel", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._finished.is_set():
            if self._event.wait(self.POLL):
                self.flag.value = 1
                return

    def finish(self) -> None:
        """The call has returned: let the thread end (it is not waited for)."""
        self._finished.set()


# ---- The calls -----------------------------------------------------------


def shred(
    path: PathArg,
    method: Union[Method, int, str] = "quick",
    passes: Optional[int] = None,
    recursive: bool = False,
    threads: int = 1,
    on_event: Optional[EventCallback] = None,
    cancel: Optional[threading.Event] = None,
    *,
    follow_links: bool = False,
    allow_hard_links: bool = False,
    remove_others: bool = False,
    zero_pass: bool = False,
    dry_run: bool = False,
) -> Outcome:
    """Shred the file or, with recursive, the directory at path (shred_path).

    method: a Method, its value, or a name ("quick", "dod3", "dod7",
    "gutmann", "custom"). passes: None for the method's own count; for the
    custom method 1..100 (giving it for another method raises ValueError).
    threads: 0 or 1, the calling thread does all the work; more lets the
    library use up to that many threads for this call.
    on_event: called with an Event for every event, on the thread doing the
    work (with threads above 1 any of the call's threads, never two at
    once); its return value is ignored. An exception it raises stops the
    call and is re-raised here with its traceback.
    cancel: a threading.Event; setting it from any thread stops the call at
    its next check (before every pass, every chunk and every directory
    entry), and the call raises ShredError with errno ECANCELED.
    Ctrl-C (SIGINT with Python's default handler) stops a call made on the
    main thread at its next event, and KeyboardInterrupt is raised once the
    call has returned (with threads above 1, once it has returned).
    follow_links: follow a symbolic link named as the path (default: refuse
    it, ELOOP). allow_hard_links: shred a file that has other hard links;
    its data then vanishes from every name (default: leave it, EMLINK).
    remove_others: in a walk, unlink symbolic links, FIFOs, sockets and
    device nodes (never what they point to), so that their directories can
    go. zero_pass: write one more pass of zeros after the method's passes.
    dry_run: examine everything and report the events a real run would
    report before it writes, but write, rename and remove nothing.

    Everything the library refuses is refused here too: "/", ".", "..",
    the working directory and its ancestors, a directory without recursive
    (EISDIR), anything but a regular file or directory.

    Returns the Outcome when everything named is gone, or stayed only as
    the options allow; raises ShredError (errno, filename, message, outcome)
    on any failure.
    """
    raw_path, given, as_bytes = _path_bytes(path)
    options = _options(
        method, passes, recursive, threads,
        follow_links, allow_hard_links, remove_others, zero_pass, dry_run,
    )
    # On the main thread every call gets the callback, so that Ctrl-C stops
    # it at the next event (threads above 1: once it returns).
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
            rc = _lib.shred_path(raw_path, ctypes.byref(options), ctypes.byref(raw))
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


def storage_info(path: PathArg) -> StorageInfo:
    """What in-place overwriting can reach at path, links followed
    (shred_storage_info). Raises ShredError when path cannot be examined."""
    raw_path, given, _ = _path_bytes(path)
    if "shred_storage_info" in _ffi.MISSING:
        raise ShredError(
            _errno.ENOSYS,
            f"The loaded library ({LIBRARY_PATH}) has no shred_storage_info()",
            path,
        )
    info = _ffi.ShredStorage()
    info.size = ctypes.sizeof(_ffi.ShredStorage)
    ctypes.set_errno(0)
    if _lib.shred_storage_info(raw_path, ctypes.byref(info)) != 0:
        code = ctypes.get_errno() or _errno.EIO
        raise ShredError(code, f"Cannot examine '{os.fsdecode(given)}': {os.strerror(code)}", path)
    return StorageInfo(
        path=given,
        fs_type=os.fsdecode(info.fs_type),
        source=os.fsdecode(info.source),
        flags=Storage(info.flags & _ALL_STORAGE),
        known=Storage(info.known & _ALL_STORAGE),
    )


_ALL_STORAGE = 0
for _member in Storage:
    _ALL_STORAGE |= int(_member)


def verify(path: PathArg) -> bool:
    """Heuristic (shred_verify): does the first block (one read of at most
    4096 bytes) of the regular file at path (links followed) look
    overwritten? True when the file is empty or unreadable after opening, or
    the block is all 0x00, all 0xFF, or less than 85% printable ASCII; False
    when it looks like text, and also when the file could not be examined
    at all. Changes nothing on disk. An empty path raises ShredError
    (EINVAL, "Invalid path for verify")."""
    raw_path, given, _ = _path_bytes(path)
    if not raw_path:
        raise ShredError(_errno.EINVAL, "Invalid path for verify", path)
    return bool(_lib.shred_verify(raw_path) == 1)


def version() -> VersionInfo:
    """The version of the library actually loaded (shred_version)."""
    number = _VERSION_NUMBER
    return VersionInfo(number // 10000, number // 100 % 100, number % 100)


# ---- Background jobs -----------------------------------------------------

_jobs_lock = threading.Lock()
# Job id -> what the running job's thread may still use (its ctypes callback),
# kept here too so that it outlives a Job object dropped while running.
_live: Dict[int, Any] = {}


def _forget(job_id: int) -> None:
    with _jobs_lock:
        _live.pop(job_id, None)


def _sweep() -> None:
    """Drop what finished jobs no longer need."""
    with _jobs_lock:
        ids = list(_live)
    probe = _new_outcome()
    for job_id in ids:
        if _lib.shred_job_outcome(job_id, ctypes.byref(probe)) == 0 or _lib.shred_progress(job_id) < 0:
            _forget(job_id)


@atexit.register
def _stop_jobs_at_exit() -> None:
    # A job thread must not call into an interpreter that is shutting down:
    # stop every job and join its worker (shred_cleanup) while it still runs.
    with _jobs_lock:
        running = bool(_live)
    if running:
        _lib.shred_cleanup()
        with _jobs_lock:
            _live.clear()


class Job:
    """A shred_path() call running as a background job in the library's job
    table (shred_job_start). Poll it with progress and done, stop it with
    cancel(), wait for it with wait(), read outcome once it has ended.

    Used as a context manager, a job still running on exit is cancelled and
    waited for.
    """

    def __init__(
        self,
        job_id: int,
        path: Union[str, bytes],
        dispatcher: Optional[_Dispatcher],
        given: Any = None,
    ) -> None:
        self.id = job_id
        self.path = path
        self._given = path if given is None else given
        self._dispatcher = dispatcher
        self._lock = threading.Lock()
        self._outcome: Optional[Outcome] = None
        self._last_progress = 0

    @classmethod
    def start(
        cls,
        path: PathArg,
        method: Union[Method, int, str] = "quick",
        passes: Optional[int] = None,
        recursive: bool = False,
        threads: int = 1,
        on_event: Optional[EventCallback] = None,
        *,
        follow_links: bool = False,
        allow_hard_links: bool = False,
        remove_others: bool = False,
        zero_pass: bool = False,
        dry_run: bool = False,
    ) -> "Job":
        """Start shred() with these arguments as a background job.

        on_event runs on the job's thread; an exception it raises stops the
        job and is re-raised by result(). Raises ShredError when the job
        cannot be started (a full job table: at most 128 jobs at once).
        """
        raw_path, given, as_bytes = _path_bytes(path)
        options = _options(
            method, passes, recursive, threads,
            follow_links, allow_hard_links, remove_others, zero_pass, dry_run,
        )
        dispatcher = None
        if on_event is not None:
            dispatcher = _Dispatcher(on_event, None, as_bytes)
            options.on_event = dispatcher.c_function
        _sweep()
        raw = _new_outcome()
        with _jobs_lock:
            job_id = int(_lib.shred_job_start(raw_path, ctypes.byref(options), ctypes.byref(raw)))
            if job_id > 0 and dispatcher is not None:
                _live[job_id] = dispatcher
        if job_id <= 0:
            raise _error_from(_outcome_from(raw, given), path)
        return cls(job_id, given, dispatcher, path)

    @property
    def done(self) -> bool:
        """True once the job has ended, whether it succeeded or not."""
        return self._poll() is not None

    @property
    def progress(self) -> int:
        """Percent done, 0 to 100, as shred_progress() reports it."""
        if self._poll() is None:
            value = int(_lib.shred_progress(self.id))
            if value >= 0:
                self._last_progress = value
        elif self._outcome is not None and self._outcome.ok:
            self._last_progress = 100
        return self._last_progress

    @property
    def outcome(self) -> Optional[Outcome]:
        """The job's Outcome once it has ended (success or failure), else None."""
        return self._poll()

    def cancel(self) -> None:
        """Ask the job to stop at its next check (shred_cancel); does not wait.
        A job stopped before it ends fails with errno ECANCELED."""
        if self._poll() is None:
            _lib.shred_cancel(self.id)

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Wait until the job has ended, at most timeout seconds (None: no
        limit). Returns True when it has ended, False on timeout."""
        deadline = None if timeout is None else time.monotonic() + timeout
        delay = 0.0005
        while self._poll() is None:
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                delay = min(delay, remaining)
            time.sleep(delay)
            delay = min(delay * 2, 0.02)
        return True

    def result(self, timeout: Optional[float] = None) -> Outcome:
        """Wait for the job, then return its Outcome as shred() would: an
        exception raised by on_event is re-raised, a failure raises
        ShredError. Raises TimeoutError when timeout passes first."""
        if not self.wait(timeout):
            raise TimeoutError(f"job {self.id} is still running")
        dispatcher = self._dispatcher
        if dispatcher is not None and dispatcher.error is not None:
            raise dispatcher.error
        outcome = self._outcome
        assert outcome is not None
        if not outcome.ok:
            raise _error_from(outcome, self._given)
        return outcome

    @property
    def event_error(self) -> Optional[BaseException]:
        """The exception on_event raised, which stopped the job, if any."""
        return self._dispatcher.error if self._dispatcher is not None else None

    def _poll(self) -> Optional[Outcome]:
        with self._lock:
            if self._outcome is not None:
                return self._outcome
            raw = _new_outcome()
            if _lib.shred_job_outcome(self.id, ctypes.byref(raw)) == 0:
                self._outcome = _outcome_from(raw, self.path)
            elif _lib.shred_progress(self.id) < 0:
                # Gone from the table (shred_cleanup or shred_init emptied it).
                self._outcome = Outcome(
                    self.path, _errno.ESRCH,
                    f"Job {self.id} is no longer in the job table",
                    *([0] * len(_COUNT_FIELDS)),
                )
            else:
                return None
        _forget(self.id)
        return self._outcome

    def __enter__(self) -> "Job":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if not self.done:
            self.cancel()
            self.wait()

    def __repr__(self) -> str:
        state = "running" if self._outcome is None else ("done" if self._outcome.ok else "failed")
        return f"<libshred.Job {self.id} {self.path!r} {state}>"

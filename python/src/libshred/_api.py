# SPDX-License-Identifier: MIT
"""The Python face of libshred's extended interface.

Every call of the library runs on a helper thread while the calling thread
waits for it, so that an exception in the waiting thread (Ctrl-C first of
all) reaches the caller at once: the call's cancel flag is then set, the
call is waited for until it has stopped, and the exception is raised with
the Outcome attached. No callback reaches the library unless the caller
asked for events (on_event) or failures as they come (onexc).
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import concurrent.futures
import ctypes
import enum
import errno as _errno
import itertools
import operator
import os
import queue
import signal
import stat as _stat
import sys
import threading
import warnings
from concurrent.futures._base import CANCELLED_AND_NOTIFIED, FINISHED
from dataclasses import dataclass
from typing import (
    Any,
    AnyStr,
    Callable,
    Deque,
    Dict,
    Generator,
    Generic,
    Iterable,
    Iterator,
    List,
    Literal,
    NamedTuple,
    Optional,
    Set,
    Tuple,
    Union,
    cast,
    overload,
)

from . import _ffi

_lib, LIBRARY_PATH, _VERSION_NUMBER = _ffi.load()

PathArg = Union[AnyStr, "os.PathLike[AnyStr]"]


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
    ASK_WRITE_PROTECTED = 11  #: may this write-protected file be made writable?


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
    DECLINED = 10  #: a write-protected file the callback declined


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

    IN_PLACE = 1  #: written over where the old data lay; no journal copy stays
    RELOCATED = 2  #: some moved: the old blocks are free space (wipe_free_space reaches them)
    SHARED = 3  #: removed, but other files (reflinks, snapshots) still reference its data
    INLINE = 4  #: the data lives in the file system's metadata (no wipe reaches it)
    ENCODED = 5  #: stored compressed or encrypted: where the bytes went is not known
    UNKNOWN = 6  #: no map of the old data: nothing is claimed
    COPIED = 7  #: an overlay copy-up: the old data stays in the lower layer, beyond any wipe
    JOURNALED = 8  #: in place, but copies stay in the ext3/ext4 journal (root checkpoints it)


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
class Outcome(Generic[AnyStr]):
    """What one call did (struct shred_outcome).

    path: the path the call was given, as str or bytes as it was given.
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
    files_copied, files_journaled: files shredded as Placement.COPIED,
    Placement.JOURNALED.
    """

    path: AnyStr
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
    files_copied: int = 0
    files_journaled: int = 0

    @property
    def ok(self) -> bool:
        """True when the call succeeded (error is 0); links and special
        files left by default do not count against it (see complete)."""
        return self.error == 0

    @property
    def complete(self) -> bool:
        """True when everything named is gone (for a dry run: would be):
        the call succeeded and no file, directory, link, FIFO, socket or
        device node stayed."""
        return self.error == 0 and not any(getattr(self, name) for name in _LEFT_FIELDS)


_COUNT_FIELDS = [name for name, _ in _ffi.ShredOutcome._fields_][3:]
# Counts of what stayed where it was.
_LEFT_FIELDS = [
    name for name in _COUNT_FIELDS if name.endswith("_left") or name in ("files_failed", "dirs_kept")
]


def _outcome_from(raw: _ffi.ShredOutcome, path: AnyStr) -> Outcome[AnyStr]:
    return Outcome(
        path,
        int(raw.error),
        os.fsdecode(raw.message),
        *[int(getattr(raw, name)) for name in _COUNT_FIELDS],
    )


def _empty_outcome(path: AnyStr, error: int, message: str) -> Outcome[AnyStr]:
    return Outcome(path, error, message, *([0] * len(_COUNT_FIELDS)))


@dataclass(frozen=True)
class Event(Generic[AnyStr]):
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
    walk_files_total, walk_bytes_total: with walk_totals=True, the regular
    files and their bytes in the whole walk, counted before it starts
    (for a progress bar over a tree); -1 when not counted.
    path is the path as the caller gave it, or as the walk built it below
    that ("dir/sub/file"), of the same type (str or bytes) as the caller's.
    entry_type, reason and pattern_kind are enum members (an int the enum
    does not know stays an int), or None where the kind does not use them;
    pattern_kind is set for PASS_STARTED only.
    """

    kind: EventKind
    path: AnyStr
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
    walk_files_total: int = -1
    walk_bytes_total: int = -1


def _event_from(raw: _ffi.ShredEvent, as_bytes: bool) -> Event[Any]:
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
        walk_files_total=_total(values["walk_files_total"]),
        walk_bytes_total=_total(values["walk_bytes_total"]),
    )


def _total(value: Optional[int]) -> int:
    """A walk total, -1 when not counted (or the library sends no such field)."""
    return -1 if value is None else int(value)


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

    @property
    def reflink(self) -> Optional[bool]:
        return self.has(Storage.REFLINK)


# ---- Errors --------------------------------------------------------------


class Failure(NamedTuple):
    """One failure of a call."""

    path: Union[str, bytes]  #: the entry's path, as the walk's events name it
    errno: int  #: the errno that names the cause
    message: str  #: the library's one-line message


class ShredError(OSError):
    """A call of the library failed, raised as os raises its errors.

    As OSError does, ShredError(errno, ...) is an instance of the OSError
    subclass that errno stands for (FileNotFoundError for ENOENT,
    PermissionError for EACCES and EPERM, IsADirectoryError,
    BlockingIOError, ...), and stays a ShredError.

    errno: the errno that best names the cause.
    strerror: os.strerror(errno), as os gives it.
    message: the library's one-line English message, as it wrote it.
    filename: the entry that failed, str or bytes as os gives names: the
    path given, or in a walk the entry as the walk's events name it
    ("tree/sub/file"). Without on_event or onexc a walk reports no entry,
    and filename is the path given.
    filename2: the operand: the path the call was given.
    outcome: the call's Outcome (None where there is none, as for
    storage_info and verify).
    failures: every failure of the call as Failure(path, errno, message):
    all of a walk's when events were asked for (on_event or onexc), else
    the one the outcome names.

    str() reads as OSError's: "[Errno 2] No such file or directory: 'f'",
    and "... : 'tree/sub/f' -> 'tree'" where the entry is not the operand;
    repr() quotes the names, so no terminal escape passes through.
    """

    message: str
    outcome: Optional[Outcome[Any]]
    failures: List[Failure]

    def __new__(
        cls,
        errno: int,
        message: str,
        filename: Any = None,
        outcome: Any = None,
        filename2: Any = None,
        failures: Optional[Iterable[Failure]] = None,
    ) -> "ShredError":
        if cls is ShredError:
            cls = _ERROR_CLASSES.get(type(OSError(errno, message)), ShredError)
        # The position of Windows' winerror stays None, as OSError has it.
        args: Tuple[Any, ...] = (errno, _strerror(errno))
        if filename is not None or filename2 is not None:
            args += (_name(filename), None, _name(filename2))
        return super().__new__(cls, *args)

    def __init__(
        self,
        errno: int,
        message: str,
        filename: Any = None,
        outcome: Any = None,
        filename2: Any = None,
        failures: Optional[Iterable[Failure]] = None,
    ) -> None:
        # OSError.__new__ has taken errno, strerror and both file names.
        self.message = message
        self.outcome = outcome if isinstance(outcome, Outcome) else None
        self.failures = [Failure(*failure) for failure in failures] if failures is not None else []

    def __str__(self) -> str:
        text = f"[Errno {self.errno}] {self.strerror}"
        if self.filename is not None:
            text += f": {self.filename!r}"
            if self.filename2 is not None and self.filename2 != self.filename:
                text += f" -> {self.filename2!r}"
        return text


def _strerror(code: int) -> str:
    try:
        return os.strerror(code)
    except (ValueError, OverflowError):
        return f"Unknown error {code}"


def _name(value: Any) -> Any:
    """A file name as os keeps it: str or bytes, a PathLike's own."""
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    return value


_ERROR_BASES = (
    BlockingIOError,
    BrokenPipeError,
    ChildProcessError,
    ConnectionAbortedError,
    ConnectionRefusedError,
    ConnectionResetError,
    FileExistsError,
    FileNotFoundError,
    InterruptedError,
    IsADirectoryError,
    NotADirectoryError,
    PermissionError,
    ProcessLookupError,
    TimeoutError,
)

# The OSError subclass an errno stands for -> its ShredError twin,
# ShredFileNotFoundError and so on.
_ERROR_CLASSES: Dict[type, type] = {
    base: type(
        f"Shred{base.__name__}",
        (ShredError, base),
        {"__module__": "libshred", "__doc__": f"A ShredError that is also a {base.__name__}."},
    )
    for base in _ERROR_BASES
}

# The outcome's message is cut to fit its field; an event's is whole.
_OUTCOME_MESSAGE_ROOM = _ffi.ShredOutcome.message.size - 1


def _names_failure(failure: Failure, code: int, message: str) -> bool:
    if failure.errno != code:
        return False
    if failure.message == message:
        return True
    cut = os.fsencode(message)
    return len(cut) >= _OUTCOME_MESSAGE_ROOM and os.fsencode(failure.message).startswith(cut)


def _error_from(outcome: Outcome[Any], operand: Any, failures: Optional[List[Failure]] = None) -> ShredError:
    """The ShredError of a failed call: filename is the entry of the event
    that carried the outcome's failure (the last failure, in a walk), else
    the path given."""
    code = outcome.error or _errno.EIO
    message = outcome.message or os.strerror(code)
    given = _as_path(operand)
    entry: Union[str, bytes] = given
    for failure in reversed(failures or []):
        if _names_failure(failure, code, message):
            entry = failure.path
            break
    found = list(failures or []) or [Failure(entry, code, message)]
    return ShredError(code, message, entry, outcome, given, found)


def _as_path(value: Any) -> Union[str, bytes]:
    return cast(Union[str, bytes], os.fspath(value))


def _left_error(outcome: Outcome[Any], operand: Any, failures: Optional[List[Failure]] = None) -> ShredError:
    """strict=True: a call that succeeded but left something named."""
    parts = []
    for name, one, many in _LEFT_NAMES:
        count = getattr(outcome, name)
        if count:
            parts.append(f"{count} {one if count == 1 else many}")
    given = _as_path(operand)
    message = f"Not everything named is gone ({', '.join(parts)}): {os.fsdecode(given)}"
    found = list(failures or []) or [Failure(given, _errno.ENOTEMPTY, message)]
    return ShredError(_errno.ENOTEMPTY, message, given, outcome, given, found)


_LEFT_NAMES = [
    ("symlinks_left", "symbolic link left", "symbolic links left"),
    ("fifos_left", "FIFO left", "FIFOs left"),
    ("sockets_left", "socket left", "sockets left"),
    ("devices_left", "device node left", "device nodes left"),
    ("files_left", "file left", "files left"),
    ("files_failed", "file failed", "files failed"),
    ("dirs_kept", "directory kept", "directories kept"),
]


def _summary(outcome: Outcome[Any]) -> str:
    """One line for a note: what a stopped call did and left."""
    return (
        f"libshred: the call on {outcome.path!r} stopped: {outcome.files_shredded} files "
        f"shredded, {outcome.files_failed} failed, {outcome.files_left} left; "
        f"{outcome.dirs_removed} directories removed, {outcome.dirs_kept} kept"
    )


def _attach(exc: BaseException, outcome: Optional[Outcome[Any]]) -> BaseException:
    """exc with the call's Outcome as exc.outcome and a note saying what the
    call did before it stopped."""
    if outcome is None:
        return exc
    try:
        setattr(exc, "outcome", outcome)
        note = _summary(outcome)
        if hasattr(exc, "add_note"):
            exc.add_note(note)
        else:  # before 3.11: the attribute alone
            setattr(exc, "__notes__", list(getattr(exc, "__notes__", [])) + [note])
    except Exception:  # noqa: BLE001 - an exception without attributes stays as it is
        pass
    return exc


class StorageWarning(UserWarning):
    """The storage under a path keeps copies that overwriting in place may
    not reach: copy-on-write, data journaling, flash or a network server.
    Warned once per file system (device) per process."""


_STORAGE_WARNED: Set[int] = set()


def _warn_about_storage(raw: bytes, dir_fd: Optional[int]) -> None:
    if "shred_storage_info" in _ffi.MISSING:
        return
    try:
        device = os.stat(raw, dir_fd=dir_fd, follow_symlinks=False).st_dev
    except (OSError, ValueError, NotImplementedError):
        return
    if device in _STORAGE_WARNED:
        return
    _STORAGE_WARNED.add(device)
    where = raw
    if dir_fd is not None and not raw.startswith(b"/"):
        where = b"/proc/self/fd/%d/%s" % (dir_fd, raw)
    info = _ffi.ShredStorage()
    info.size = ctypes.sizeof(_ffi.ShredStorage)
    if _lib.shred_storage_info(where, ctypes.byref(info)) != 0:
        return
    found = Storage(info.flags & info.known & int(_WARNED_STORAGE))
    if not found:
        return
    kinds = ", ".join(_STORAGE_WORDS[flag] for flag in _STORAGE_WORDS if flag & found)
    fs_type = os.fsdecode(info.fs_type) or "a file system"
    warnings.warn(
        f"libshred: {os.fsdecode(raw)!r} is on {fs_type} ({kinds}): overwriting in place "
        "may not reach every copy of the data",
        StorageWarning,
        stacklevel=4,
    )


_STORAGE_WORDS = {
    Storage.COPY_ON_WRITE: "copy-on-write",
    Storage.DATA_JOURNAL: "data journaling",
    Storage.FLASH: "flash storage",
    Storage.NETWORK: "network storage",
}
_WARNED_STORAGE = Storage.COPY_ON_WRITE | Storage.DATA_JOURNAL | Storage.FLASH | Storage.NETWORK


# ---- Arguments -----------------------------------------------------------


def _path_bytes(path: PathArg[AnyStr]) -> Tuple[bytes, AnyStr]:
    """(bytes for C, the caller's path as str or bytes)."""
    given = os.fspath(path)
    raw = os.fsencode(given)
    if b"\0" in raw:
        raise ValueError("embedded null byte in path")
    return raw, given


def _several_paths(paths: Iterable[PathArg[AnyStr]]) -> List[PathArg[AnyStr]]:
    """paths as a list, refusing a single path as subprocess refuses a str
    for its list of arguments: a str iterates as its letters, each of them
    a file nobody named, and bytes and a PathLike are the same mistake."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        kind = type(paths).__name__
        raise TypeError(f"paths must be an iterable of paths, not a single {kind} path; pass [path] for one")
    return list(paths)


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
    if method not in set(Method):
        values = ", ".join(str(int(member)) for member in Method)
        raise ValueError(f"unknown method {int(method)} (one of: {values})")
    return int(method)


def _int32(name: str, value: Any) -> int:
    """value as a C int32_t: an integer (no float, no bool) that fits."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    number = operator.index(value)
    if not -(2**31) <= number < 2**31:
        raise ValueError(f"{name} {number} does not fit in 32 bits")
    return number


def _callback(name: str, value: Any) -> None:
    if value is not None and not callable(value):
        raise TypeError(f"{name} must be callable or None, not {type(value).__name__}")


_MAX_CUSTOM_PASSES = 100

# The pace of PROGRESS events when the caller names none: a progress bar
# gains nothing from more, and each event costs the work a wait for the
# GIL, several milliseconds beside a busy Python thread.
DEFAULT_PROGRESS_INTERVAL_MS = 100
_MAX_PROGRESS_INTERVAL_MS = 2**32 - 1


@dataclass(frozen=True)
class _Settings:
    """The keywords every call shares, checked: the C options and flags."""

    method: int
    passes: int
    flags: int
    threads: int
    progress_interval_ms: Optional[int]  # None: the library does not pace
    dir_fd: Optional[int]
    strict: bool

    def options(self) -> _ffi.ShredOptions:
        options = _ffi.ShredOptions()
        options.size = ctypes.sizeof(_ffi.ShredOptions)
        if self.progress_interval_ms is None:
            options.size = _ffi.OPTIONS_SIZE_BEFORE_PACING
        else:
            options.progress_interval_ms = self.progress_interval_ms
        options.method = self.method
        options.passes = self.passes
        options.flags = self.flags
        options.threads = self.threads
        return options


def _settings(
    *,
    method: Union[Method, int, str] = "quick",
    passes: Optional[int] = None,
    recursive: bool = False,
    threads: int = 0,
    follow_symlinks: bool = False,
    allow_hard_links: bool = False,
    remove_others: bool = False,
    zero_pass: bool = False,
    dry_run: bool = False,
    strict: bool = False,
    dir_fd: Optional[int] = None,
    require_in_place: bool = False,
    kernel_random: bool = False,
    walk_totals: bool = False,
    progress_interval_ms: Optional[int] = None,
    on_event: Any = None,
    onexc: Any = None,
) -> _Settings:
    """Every keyword checked before any call: a bad value raises ValueError
    or TypeError here, never a ShredError from the library."""
    value = _method_value(method)
    count = 0 if passes is None else _int32("passes", passes)
    if passes is not None and value != Method.CUSTOM:
        raise ValueError("passes applies to the custom method only (method='custom')")
    if passes is not None and not 1 <= count <= _MAX_CUSTOM_PASSES:
        raise ValueError(f"passes must lie between 1 and {_MAX_CUSTOM_PASSES}, not {count}")
    workers = _int32("threads", threads)
    if workers < 0:
        raise ValueError(f"threads must be 0 (the library's choice) or more, not {workers}")
    _callback("on_event", on_event)
    _callback("onexc", onexc)
    flags = 0
    for wanted, flag in (
        (follow_symlinks, _ffi.FLAG_FOLLOW_TOP_LINK),
        (recursive, _ffi.FLAG_RECURSIVE),
        (allow_hard_links, _ffi.FLAG_ALLOW_HARD_LINKS),
        (remove_others, _ffi.FLAG_REMOVE_OTHERS),
        (zero_pass, _ffi.FLAG_ZERO_PASS),
        (dry_run, _ffi.FLAG_DRY_RUN),
        (require_in_place, _ffi.FLAG_REQUIRE_IN_PLACE),
        (kernel_random, _ffi.FLAG_KERNEL_RANDOM),
        (walk_totals, _ffi.FLAG_WALK_TOTALS),
    ):
        if wanted:
            flags |= flag
    pace = _pace(progress_interval_ms)
    if walk_totals and not _ffi.PACING:
        raise ShredError(
            _errno.ENOSYS, f"The loaded library ({LIBRARY_PATH}) does not count a walk first (SHRED_FLAG_WALK_TOTALS), which walk_totals needs"
        )
    return _Settings(value, count, flags, workers, pace, _dir_fd(dir_fd), bool(strict))


def _pace(progress_interval_ms: Optional[int]) -> Optional[int]:
    """progress_interval_ms as the options carry it; None where the loaded
    library has no such field (its events come for every chunk)."""
    if progress_interval_ms is None:
        return DEFAULT_PROGRESS_INTERVAL_MS if _ffi.PACING else None
    if isinstance(progress_interval_ms, bool):
        raise TypeError("progress_interval_ms must be an int, not bool")
    pace = operator.index(progress_interval_ms)
    if not 0 <= pace <= _MAX_PROGRESS_INTERVAL_MS:
        raise ValueError(f"progress_interval_ms must lie between 0 and {_MAX_PROGRESS_INTERVAL_MS}, not {pace}")
    if _ffi.PACING:
        return pace
    if pace == 0:  # every chunk: what such a library does anyway
        return None
    raise ShredError(
        _errno.ENOSYS,
        f"The loaded library ({LIBRARY_PATH}) does not pace progress events (shred_options.progress_interval_ms), which a non-zero progress_interval_ms needs",
    )


def _follow(follow_symlinks: bool, follow_links: Optional[bool]) -> bool:
    if follow_links is None:
        return follow_symlinks
    warnings.warn(
        "follow_links is deprecated; use follow_symlinks, as os names it",
        DeprecationWarning,
        stacklevel=3,
    )
    return bool(follow_links) or follow_symlinks


def _dir_fd(dir_fd: Optional[int]) -> Optional[int]:
    if dir_fd is None:
        return None
    number = _int32("dir_fd", dir_fd)
    if "shred_path_at" in _ffi.MISSING:
        raise ShredError(
            _errno.ENOSYS, f"The loaded library ({LIBRARY_PATH}) has no shred_path_at(): dir_fd needs 1.2"
        )
    return number


def _new_outcome() -> _ffi.ShredOutcome:
    raw = _ffi.ShredOutcome()
    raw.size = ctypes.sizeof(_ffi.ShredOutcome)
    return raw


# ---- Events, failures and cancellation -----------------------------------


EventCallback = Callable[[Event[AnyStr]], object]
#: onexc(function, path, exc), as shutil.rmtree calls it: the libshred
#: function that failed (shred, shred_many, wipe_free_space), the entry's
#: path and its ShredError.
ErrorCallback = Callable[[Callable[..., Any], AnyStr, ShredError], object]

_FAILURE_KINDS = (EventKind.FILE_FAILED, EventKind.DIR_KEPT, EventKind.ENTRY_LEFT)


class _Dispatcher(Generic[AnyStr]):
    """The ctypes callback of one call, installed only when the caller asked
    for events (on_event), for failures as they come (onexc), or for the
    files a job at exit leaves partly overwritten (track). Keeps the first
    exception that on_event or onexc raises, stopping the call, so that the
    caller can re-raise it."""

    def __init__(
        self,
        operand: Any,
        as_bytes: bool,
        on_event: Optional[EventCallback[AnyStr]],
        onexc: Optional[ErrorCallback[AnyStr]],
        track: bool = False,
        lock: Optional[threading.Lock] = None,
        function: Optional[Callable[..., Any]] = None,
    ) -> None:
        self.operand = operand
        self.function: Callable[..., Any] = function or shred
        self.as_bytes = as_bytes
        self.on_event: Optional[EventCallback[AnyStr]] = on_event
        self.onexc: Optional[ErrorCallback[AnyStr]] = onexc
        self.track = track
        self.lock = lock
        self.error: Optional[BaseException] = None
        self.failures: List[Failure] = []
        self.delivered = False  # every failure seen went to onexc
        self.stopping = False  # the caller stopped the call: no more onexc
        self.percent = 0
        self.touched: Dict[Union[str, bytes], None] = {}  # files written, not gone
        self.stop_flag: Optional[ctypes.c_int32] = None
        self.cancel_event: Optional[threading.Event] = None  # a plain Event's, read at each event
        self.thread_id = 0  # the thread inside the callback, 0 outside
        self.c_function = _ffi.EVENT_FN(self._call)

    def _call(self, raw: Any, user: Any) -> int:
        try:
            if self.error is not None:
                return 1
            kind = raw.contents.kind
            if self.on_event is None and not self.track and kind not in _FAILURE_KINDS:
                return self._cancelled()
            self.thread_id = threading.get_ident()
            try:
                if self.lock is None:
                    self._handle(_event_from(raw.contents, self.as_bytes))
                else:
                    with self.lock:
                        self._handle(_event_from(raw.contents, self.as_bytes))
            finally:
                self.thread_id = 0
            return self._cancelled()
        except BaseException as exc:  # noqa: B902 - re-raised by the caller
            self.error = exc
            if self.stop_flag is not None:
                self.stop_flag.value = 1
            return 1

    def _cancelled(self) -> int:
        return 1 if self.cancel_event is not None and self.cancel_event.is_set() else 0

    def _handle(self, event: Event[Any]) -> None:
        kind = event.kind
        if kind == EventKind.PROGRESS and event.bytes_total > 0:
            self.percent = min(100, event.bytes_done * 100 // event.bytes_total)
        if self.track:
            if kind == EventKind.PASS_STARTED:
                self.touched[event.path] = None
            elif kind == EventKind.FILE_DONE:
                self.touched.pop(event.path, None)
        if kind == EventKind.FILE_FAILED or (kind in _FAILURE_KINDS and event.error):
            code = event.error or _errno.EIO
            message = event.message or os.strerror(code)
            self.failures.append(Failure(event.path, code, message))
            if self.onexc is not None and not self.stopping:
                error = ShredError(code, message, event.path, None, self.operand, [self.failures[-1]])
                self.onexc(self.function, event.path, error)
        if self.on_event is not None:
            self.on_event(event)


class CancelToken(threading.Event):
    """A threading.Event that stops, once set, every call it was handed to
    (cancel=) at the call's next check, and any call made with it while it
    stays set. It costs no thread: setting it sets each running call's own
    cancel flag at once. clear() makes it ready for the next calls.

    A plain threading.Event works for cancel= too, but costs a watching
    thread per call.
    """

    def __init__(self) -> None:
        super().__init__()
        self._links = threading.Lock()
        self._flags: Dict[int, ctypes.c_int32] = {}

    def set(self) -> None:
        with self._links:
            super().set()
            for flag in self._flags.values():
                flag.value = 1

    def cancel(self) -> None:
        """The same as set()."""
        self.set()

    def _attach(self, flag: ctypes.c_int32) -> None:
        with self._links:
            self._flags[id(flag)] = flag
            if self.is_set():
                flag.value = 1

    def _detach(self, flag: ctypes.c_int32) -> None:
        with self._links:
            self._flags.pop(id(flag), None)


class _CancelWatcher:
    """Sets a call's cancel flag once a plain threading.Event is set.

    A small daemon thread waits on the event (in steps of POLL seconds, so
    that it ends soon after the call it serves) and stores 1 in the flag,
    which the library reads before every pass, every chunk and every
    directory entry. A CancelToken needs none of this.
    """

    POLL = 0.01

    def __init__(self, event: threading.Event, flag: Optional[ctypes.c_int32] = None) -> None:
        self.flag = flag if flag is not None else ctypes.c_int32(0)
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


class _CancelLink:
    """A cancel= argument tied to one call's flag for the call's length."""

    def __init__(
        self,
        source: Optional[threading.Event],
        flag: ctypes.c_int32,
        dispatcher: "Optional[_Dispatcher[Any]]" = None,
    ) -> None:
        if source is not None and not isinstance(source, threading.Event):
            raise TypeError(f"cancel must be a CancelToken or a threading.Event, not {type(source).__name__}")
        self._source = source
        self._flag = flag
        self._watcher: Optional[_CancelWatcher] = None
        if isinstance(source, CancelToken):
            source._attach(flag)
        elif source is not None:
            self._watcher = _CancelWatcher(source, flag)
            if dispatcher is not None:  # no event goes on once it is set
                dispatcher.cancel_event = source

    def is_set(self) -> bool:
        """Whether the caller's cancel= was set: the caller stopped the call."""
        return self._source is not None and self._source.is_set()

    def close(self) -> None:
        if isinstance(self._source, CancelToken):
            self._source._detach(self._flag)
        elif self._watcher is not None:
            self._watcher.finish()


# ---- Helper threads ------------------------------------------------------

# Signals that a helper thread never takes: the kernel hands them to a
# thread that waits for a call (the main thread for Ctrl-C), where Python
# runs their handlers at once. The library's own threads inherit the mask.
_HELPER_BLOCKED = {
    signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGALRM,
    signal.SIGUSR1, signal.SIGUSR2, signal.SIGCHLD, signal.SIGWINCH,
}


class _Helper:
    """One helper thread: runs what it is handed, then waits for more."""

    def __init__(self, pool: "_HelperPool") -> None:
        self.pool = pool
        self.work: "queue.SimpleQueue[Callable[[], None]]" = queue.SimpleQueue()
        threading.Thread(target=self._run, name="libshred-call", daemon=True).start()

    def _run(self) -> None:
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, _HELPER_BLOCKED)
        except (AttributeError, OSError, ValueError):
            pass
        while True:
            self.work.get()()
            if not self.pool.give_back(self):
                return


class _HelperPool:
    """Idle helper threads, so that a call costs a hand-over, not a thread
    start. At most KEEP wait idle; more end after their call."""

    KEEP = 8

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.idle: List[_Helper] = []

    def run(self, work: Callable[[], None]) -> None:
        with self.lock:
            helper = self.idle.pop() if self.idle else None
        if helper is None:
            helper = _Helper(self)
        helper.work.put(work)

    def give_back(self, helper: _Helper) -> bool:
        with self.lock:
            if len(self.idle) >= self.KEEP:
                return False
            self.idle.append(helper)
            return True


_helpers = _HelperPool()


class _Call:
    """One or more C calls sharing a cancel flag, run on helper threads."""

    def __init__(self) -> None:
        self.flag = ctypes.c_int32(0)
        self.done = threading.Event()
        self.crash: Optional[BaseException] = None
        self._left = 0
        self._lock = threading.Lock()
        self.dispatchers: List[_Dispatcher[Any]] = []

    def start(self, work: Callable[[], None], count: int = 1, then: Optional[Callable[[], None]] = None) -> None:
        """Run work on count helper threads; then (if given) runs on the
        last of them once all have ended, before done is set."""
        self._left = count

        def run() -> None:
            try:
                work()
            except BaseException as exc:  # noqa: B902 - handed to the caller
                self.crash = exc
            with self._lock:
                self._left -= 1
                last = self._left == 0
            if not last:
                return
            try:
                if then is not None:
                    then()
            finally:
                self.done.set()

        for _ in range(count):
            _helpers.run(run)

    def stop(self) -> None:
        for dispatcher in self.dispatchers:
            dispatcher.stopping = True
        self.flag.value = 1

    def wait(self) -> Optional[BaseException]:
        """Wait for the end of the calls. An exception raised in the wait
        (KeyboardInterrupt from Ctrl-C, or any other) stops them, and is
        returned once they have stopped: the library still writes into
        this call's buffers until then. Later ones while it stops are
        absorbed; the first is what the caller raises."""
        first: Optional[BaseException] = None
        bridge = _AsyncioInterrupt.enter()
        try:
            while True:
                try:
                    self.done.wait()
                    return first
                except BaseException as exc:  # noqa: B902 - re-raised by the caller
                    self.stop()
                    if first is None:
                        first = exc
        finally:
            if bridge is not None:
                bridge.leave()


class _AsyncioInterrupt:
    """asyncio.run (3.11 and later) answers Ctrl-C by cancelling its main
    task, which a blocking call inside that task never sees. While such a
    call waits on the main thread, the handler is wrapped: when it has
    cancelled the task the call runs in, KeyboardInterrupt is raised in the
    call, which stops it and leaves asyncio.run with that interrupt."""

    def __init__(self, handler: Callable[[int, Any], Any], task: Any) -> None:
        self.handler = handler
        self.task = task
        self.previous: Any = None

    @classmethod
    def enter(cls) -> Optional["_AsyncioInterrupt"]:
        if threading.current_thread() is not threading.main_thread():
            return None
        try:
            task = asyncio.current_task()
        except RuntimeError:  # no running loop
            return None
        if task is None or not hasattr(task, "cancelling"):
            return None
        handler = signal.getsignal(signal.SIGINT)
        if not callable(handler) or handler is signal.default_int_handler:
            return None
        bridge = cls(handler, task)
        try:
            bridge.previous = signal.signal(signal.SIGINT, bridge.on_sigint)
        except (ValueError, OSError):
            return None
        return bridge

    def on_sigint(self, signum: int, frame: Any) -> None:
        before = self.task.cancelling()
        self.handler(signum, frame)
        if self.task.cancelling() > before:
            raise KeyboardInterrupt

    def leave(self) -> None:
        if signal.getsignal(signal.SIGINT) == self.on_sigint:
            signal.signal(signal.SIGINT, self.previous)


class _Request(Generic[AnyStr]):
    """One shred_path() call, prepared: path, options, callback, outcome."""

    def __init__(
        self,
        path: PathArg[AnyStr],
        settings: _Settings,
        *,
        on_event: Optional[EventCallback[AnyStr]],
        onexc: Optional[ErrorCallback[AnyStr]],
        function: Callable[..., Any],
        track: bool = False,
        lock: Optional[threading.Lock] = None,
    ) -> None:
        raw, given = _path_bytes(path)
        self.raw: bytes = raw
        self.given: AnyStr = given
        self.operand: PathArg[AnyStr] = path
        self.dir_fd = settings.dir_fd
        self.options = settings.options()
        self.onexc: Optional[ErrorCallback[AnyStr]] = onexc
        self.function = function
        self.strict = settings.strict
        self.dispatcher: Optional[_Dispatcher[AnyStr]] = None
        if on_event is not None or onexc is not None or track:
            self.dispatcher = _Dispatcher(
                path, isinstance(self.given, bytes), on_event, onexc, track, lock, function
            )
            self.options.on_event = self.dispatcher.c_function
        self.raw_outcome = _new_outcome()
        self.rc = -1
        self.ran = False

    def bind(self, call: _Call) -> Callable[[], None]:
        """The C call, cancelled by call's flag."""
        self.options.cancel = ctypes.pointer(call.flag)
        if self.dispatcher is not None:
            self.dispatcher.stop_flag = call.flag
            call.dispatchers.append(self.dispatcher)
        options = ctypes.byref(self.options)
        outcome = ctypes.byref(self.raw_outcome)

        def run() -> None:
            self.ran = True
            self.rc = self.call_library(options, outcome)

        return run

    def call_library(self, options: Any, outcome: Any) -> int:
        """The C function this request runs, with its options and outcome."""
        if self.dir_fd is None:
            return int(_lib.shred_path(self.raw, options, outcome))
        return int(_lib.shred_path_at(self.dir_fd, self.raw, options, outcome))

    def outcome(self) -> Outcome[AnyStr]:
        return _outcome_from(self.raw_outcome, self.given)

    def failures(self) -> Optional[List[Failure]]:
        return self.dispatcher.failures if self.dispatcher is not None else None

    def finish(self, outcome: Outcome[AnyStr]) -> Outcome[AnyStr]:
        """The Outcome of the call that has returned, or the exception it
        stands for: one that on_event or onexc raised, a ShredError for a
        failure (unless onexc took it), or for strict what stayed."""
        dispatcher = self.dispatcher
        if dispatcher is not None and dispatcher.error is not None:
            error = dispatcher.error
            dispatcher.error = None
            raise _attach(error, outcome)
        failures = self.failures()
        if self.rc != 0:
            error = _error_from(outcome, self.operand, failures)
            if self.onexc is None:
                raise error
            if not any(_names_failure(failure, error.errno, error.message) for failure in failures or []):
                # A failure that came without an event: onexc hears it here.
                self.onexc(self.function, cast(AnyStr, error.filename), error)
        if self.strict and not outcome.complete:
            if self.rc != 0:
                raise _error_from(outcome, self.operand, failures)
            raise _left_error(outcome, self.operand, failures)
        return outcome


class _FreeSpaceRequest(_Request[AnyStr]):
    """A shred_free_space() call, prepared as any shred_path() call is."""

    def call_library(self, options: Any, outcome: Any) -> int:
        return int(_lib.shred_free_space(self.raw, options, outcome))


def _free_space_request(
    path: PathArg[AnyStr],
    *,
    method: Union[Method, int, str],
    passes: Optional[int],
    on_event: Optional[EventCallback[AnyStr]],
    onexc: Optional[ErrorCallback[AnyStr]],
    zero_pass: bool,
    kernel_random: bool,
    progress_interval_ms: Optional[int],
    track: bool = False,
) -> _FreeSpaceRequest[AnyStr]:
    settings = _settings(
        method=method, passes=passes, threads=1, zero_pass=zero_pass, kernel_random=kernel_random,
        progress_interval_ms=progress_interval_ms, on_event=on_event, onexc=onexc,
    )
    if "shred_free_space" in _ffi.MISSING:
        raise ShredError(_errno.ENOSYS, "the loaded libshred has no shred_free_space()", path)
    return _FreeSpaceRequest(
        path, settings, on_event=on_event, onexc=onexc, function=wipe_free_space, track=track
    )


def _run_one(request: _Request[AnyStr], cancel: Optional[threading.Event]) -> Outcome[AnyStr]:
    call = _Call()
    link = _CancelLink(cancel, call.flag, request.dispatcher)
    try:
        call.start(request.bind(call))
        interruption = call.wait()
    finally:
        link.close()
    outcome = request.outcome()
    if interruption is not None:
        raise _attach(interruption, outcome)
    if call.crash is not None:
        raise call.crash
    return request.finish(outcome)


# ---- The calls -----------------------------------------------------------


def shred(
    path: PathArg[AnyStr],
    *,
    method: Union[Method, int, str] = "quick",
    passes: Optional[int] = None,
    recursive: bool = False,
    threads: int = 0,
    on_event: Optional[EventCallback[AnyStr]] = None,
    onexc: Optional[ErrorCallback[AnyStr]] = None,
    cancel: Optional[threading.Event] = None,
    follow_symlinks: bool = False,
    allow_hard_links: bool = False,
    remove_others: bool = False,
    zero_pass: bool = False,
    dry_run: bool = False,
    strict: bool = False,
    dir_fd: Optional[int] = None,
    require_in_place: bool = False,
    kernel_random: bool = False,
    walk_totals: bool = False,
    progress_interval_ms: Optional[int] = None,
    follow_links: Optional[bool] = None,
) -> Outcome[AnyStr]:
    """Shred the file or, with recursive, the directory at path (shred_path).

    Every option is a keyword, and shred_many, shred_async, Job.start and
    ShredExecutor.submit take the same ones. A bad value raises ValueError
    or TypeError before anything is touched.
    method: a Method, its value, or a name ("quick", "dod3", "dod7",
    "gutmann", "custom"). passes: None for the method's own count; for the
    custom method 1..100 (anything else, or passes for another method,
    raises ValueError).
    threads: 0 (the default), the library's own choice: 12 workers for a
    walk, each keeping up to 32 files' syncs in flight together; 1, the
    call's own thread does all the work; more lets the library use up to
    that many threads for this call.
    on_event: called with an Event for every event, on a thread doing the
    work (never two at once); its return value is ignored. An exception it
    raises stops the call and is re-raised here with its traceback.
    onexc: called as onexc(function, path, exc) for each failure as the
    walk goes, as shutil.rmtree calls it: function is this function
    (shred), path the entry's, exc its ShredError (filename the entry,
    filename2 the operand). Failures it was called for no longer raise; an
    exception it raises stops the call and is re-raised here. Without
    on_event and onexc no callback reaches the library at all.
    cancel: a CancelToken (or a threading.Event, at the cost of a thread);
    setting it from any thread stops the call at its next check (before
    every pass, every chunk and every directory entry), and the call
    raises ShredError with errno ECANCELED.
    follow_symlinks: follow a symbolic link named as the path (default:
    refuse it, ELOOP); follow_links is its deprecated old name.
    allow_hard_links: shred a file that has other hard links; its data
    then vanishes from every name (default: leave it, EMLINK).
    remove_others: in a walk, unlink symbolic links, FIFOs, sockets and
    device nodes (never what they point to), so that their directories can
    go. zero_pass: write one more pass of zeros after the method's passes.
    dry_run: examine everything and report the events a real run would
    report before it writes, but write, rename and remove nothing.
    strict: raise ShredError (ENOTEMPTY) when anything named stays, links
    and FIFOs left by default included (see Outcome.complete).
    dir_fd: an open directory that a relative path is taken from, as os
    functions take it (needs libshred 1.2).
    require_in_place: fail for every file whose extent map does not prove
    its passes landed on its old blocks (it is removed all the same; see
    Outcome.files_in_place and kin). kernel_random: take every random byte
    from the kernel instead of the file's keyed stream.
    walk_totals: count the walk's files and bytes first (statx only), so
    that every event carries walk_files_total and walk_bytes_total, for a
    progress bar over the whole tree.
    progress_interval_ms: at most one PROGRESS event per file this often
    (each file's last one always comes); None, the default, is
    DEFAULT_PROGRESS_INTERVAL_MS (100 ms) where the library paces its
    events, and 0 an event for every chunk. Each event waits for the GIL,
    so an unpaced on_event beside a busy Python thread slows the I/O
    several times over; a library without pacing sends every chunk's.

    Ctrl-C (or any exception raised in the calling thread while it waits,
    whatever the SIGINT handler and under asyncio too) stops the call at
    its next check; the exception is raised once the call has stopped,
    with the Outcome as exc.outcome and in exc.__notes__. A stopped file
    stays, partly overwritten, under its own name.

    Everything the library refuses is refused here too: "/", ".", "..",
    the working directory and its ancestors, a directory without recursive
    (EISDIR), anything but a regular file or directory.

    A StorageWarning comes once per file system that keeps copies in-place
    overwriting may not reach (copy-on-write, data journaling, flash,
    network).

    Returns the Outcome when everything named is gone, or stayed only as
    the options allow; raises ShredError on any failure (see there).
    """
    settings = _settings(
        method=method, passes=passes, recursive=recursive, threads=threads,
        follow_symlinks=_follow(follow_symlinks, follow_links), allow_hard_links=allow_hard_links,
        remove_others=remove_others, zero_pass=zero_pass, dry_run=dry_run, strict=strict, dir_fd=dir_fd,
        require_in_place=require_in_place, kernel_random=kernel_random, walk_totals=walk_totals,
        progress_interval_ms=progress_interval_ms, on_event=on_event, onexc=onexc,
    )
    request = _Request(path, settings, on_event=on_event, onexc=onexc, function=shred)
    _warn_about_storage(request.raw, request.dir_fd)
    return _run_one(request, cancel)


class _Batch(Generic[AnyStr]):
    """The calls of shred_many: one request per path, run by up to workers
    helper threads that take the next path as each call ends, sharing one
    cancel flag. Each finished index goes into done; None follows the last."""

    def __init__(self, requests: List[_Request[AnyStr]], workers: int, cancel: Optional[threading.Event]) -> None:
        self.requests: List[_Request[AnyStr]] = requests
        self.call = _Call()
        self.done: "queue.SimpleQueue[Optional[int]]" = queue.SimpleQueue()
        runs = [request.bind(self.call) for request in requests]
        order = iter(range(len(runs)))
        taking = threading.Lock()
        flag = self.call.flag

        def work() -> None:
            while flag.value == 0:
                with taking:
                    index = next(order, None)
                if index is None:
                    return
                try:
                    runs[index]()
                finally:
                    self.done.put(index)

        self.link = _CancelLink(cancel, self.call.flag)
        if runs:
            self.call.start(work, workers, then=lambda: self.done.put(None))
        else:
            self.call.done.set()
            self.done.put(None)

    def outcomes(self) -> List[Optional[Outcome[AnyStr]]]:
        return [request.outcome() if request.ran else None for request in self.requests]

    def stop_and_wait(self) -> None:
        self.call.stop()
        _wait_absorbing(self.call.done)
        self.link.close()

    def wait(self) -> Optional[BaseException]:
        try:
            return self.call.wait()
        finally:
            self.link.close()

    def finish(self, index: int) -> Outcome[AnyStr]:
        """The Outcome of one call that has ended (a ShredError for its
        failure, or the exception its callback raised)."""
        request = self.requests[index]
        if not request.ran:  # stopped by a callback's exception before it began
            request.rc = -1
            return request.finish(
                _empty_outcome(request.given, _errno.ECANCELED, "Not started: the calls were stopped")
            )
        return request.finish(request.outcome())


def _with_outcomes(exc: BaseException, outcomes: List[Any]) -> BaseException:
    try:
        setattr(exc, "outcomes", outcomes)
    except Exception:  # noqa: BLE001 - an exception without attributes stays as it is
        pass
    return exc


class _Completions(Iterator[Outcome[AnyStr]]):
    """shred_many(..., as_completed=True): each Outcome as its call ends.

    A failed call's Outcome is yielded too (ok False); once the last is
    yielded, the ShredError of the first failure is raised, as the list
    form raises it, with every Outcome as exc.outcomes. close() (or
    leaving a with block, or dropping it) stops the calls still running
    and waits until they have stopped."""

    def __init__(self, batch: _Batch[AnyStr]) -> None:
        self._batch: _Batch[AnyStr] = batch
        self._yielded: List[Optional[Outcome[AnyStr]]] = [None] * len(batch.requests)
        self._errors: List[ShredError] = []
        self._ended = False

    def __iter__(self) -> "_Completions[AnyStr]":
        return self

    def __next__(self) -> Outcome[AnyStr]:
        if self._ended:
            raise StopIteration
        batch = self._batch
        try:
            index = batch.done.get()
        except BaseException as exc:  # noqa: B902 - Ctrl-C while waiting: stop them all
            self._end()
            raise _with_outcomes(exc, batch.outcomes())
        if index is None:
            self._end()
            if batch.call.crash is not None:
                raise batch.call.crash
            if self._errors:
                first = self._errors[0]
                first.failures = [failure for error in self._errors for failure in error.failures]
                raise _with_outcomes(first, list(self._yielded))
            raise StopIteration
        request = batch.requests[index]
        try:
            outcome = batch.finish(index)
        except ShredError as error:
            self._errors.append(error)
            outcome = error.outcome if error.outcome is not None else request.outcome()
        except BaseException as exc:  # noqa: B902 - a callback's: it stops the rest
            self._end()
            raise _with_outcomes(exc, batch.outcomes())
        self._yielded[index] = outcome
        return outcome

    def _end(self) -> None:
        if not self._ended:
            self._ended = True
            self._batch.stop_and_wait()

    def close(self) -> None:
        """Stop the calls still running and wait until they have."""
        self._end()

    def __enter__(self) -> "_Completions[AnyStr]":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self._end()
        except Exception:  # noqa: BLE001 - nothing to tell at collection
            pass


@overload
def shred_many(
    paths: Iterable[PathArg[AnyStr]],
    *,
    method: Union[Method, int, str] = ...,
    passes: Optional[int] = ...,
    recursive: bool = ...,
    threads: int = ...,
    on_event: Optional[EventCallback[AnyStr]] = ...,
    onexc: Optional[ErrorCallback[AnyStr]] = ...,
    cancel: Optional[threading.Event] = ...,
    follow_symlinks: bool = ...,
    allow_hard_links: bool = ...,
    remove_others: bool = ...,
    zero_pass: bool = ...,
    dry_run: bool = ...,
    strict: bool = ...,
    dir_fd: Optional[int] = ...,
    require_in_place: bool = ...,
    kernel_random: bool = ...,
    walk_totals: bool = ...,
    progress_interval_ms: Optional[int] = ...,
    follow_links: Optional[bool] = ...,
    as_completed: Literal[False] = ...,
) -> List[Outcome[AnyStr]]: ...


@overload
def shred_many(
    paths: Iterable[PathArg[AnyStr]],
    *,
    method: Union[Method, int, str] = ...,
    passes: Optional[int] = ...,
    recursive: bool = ...,
    threads: int = ...,
    on_event: Optional[EventCallback[AnyStr]] = ...,
    onexc: Optional[ErrorCallback[AnyStr]] = ...,
    cancel: Optional[threading.Event] = ...,
    follow_symlinks: bool = ...,
    allow_hard_links: bool = ...,
    remove_others: bool = ...,
    zero_pass: bool = ...,
    dry_run: bool = ...,
    strict: bool = ...,
    dir_fd: Optional[int] = ...,
    require_in_place: bool = ...,
    kernel_random: bool = ...,
    walk_totals: bool = ...,
    progress_interval_ms: Optional[int] = ...,
    follow_links: Optional[bool] = ...,
    as_completed: Literal[True],
) -> Iterator[Outcome[AnyStr]]: ...


def shred_many(
    paths: Iterable[PathArg[AnyStr]],
    *,
    method: Union[Method, int, str] = "quick",
    passes: Optional[int] = None,
    recursive: bool = False,
    threads: int = 1,
    on_event: Optional[EventCallback[AnyStr]] = None,
    onexc: Optional[ErrorCallback[AnyStr]] = None,
    cancel: Optional[threading.Event] = None,
    follow_symlinks: bool = False,
    allow_hard_links: bool = False,
    remove_others: bool = False,
    zero_pass: bool = False,
    dry_run: bool = False,
    strict: bool = False,
    dir_fd: Optional[int] = None,
    require_in_place: bool = False,
    kernel_random: bool = False,
    walk_totals: bool = False,
    progress_interval_ms: Optional[int] = None,
    follow_links: Optional[bool] = None,
    as_completed: bool = False,
) -> Union[List[Outcome[AnyStr]], Iterator[Outcome[AnyStr]]]:
    """Shred every path, as shred() with these keywords would one by one,
    up to threads of them at once (here threads counts paths; each call
    has one thread of its own), for the cost of one call's hand-over
    instead of one per path.

    A failure does not stop the others. Returns the Outcomes in the order
    of paths; when any failed, raises the ShredError of the first that
    failed (in that order), its failures holding every path's and
    exc.outcomes every Outcome. With onexc, each failure goes to onexc
    (function: shred_many) instead and nothing is raised for it.
    as_completed=True returns an iterator instead, started at once, that
    yields each Outcome as its call ends (failed ones too) and raises the
    first failure's ShredError after the last; closing it stops the rest.
    on_event and onexc are never called twice at once; an exception they
    raise stops every call and is raised with exc.outcomes.
    Ctrl-C stops them all as it stops shred(); the exception carries the
    Outcomes as exc.outcomes (None for a path never started).
    paths must hold the paths: a single str, bytes or PathLike raises
    TypeError before anything is touched.
    """
    named = _several_paths(paths)
    settings = _settings(
        method=method, passes=passes, recursive=recursive, threads=1,
        follow_symlinks=_follow(follow_symlinks, follow_links), allow_hard_links=allow_hard_links,
        remove_others=remove_others, zero_pass=zero_pass, dry_run=dry_run, strict=strict, dir_fd=dir_fd,
        require_in_place=require_in_place, kernel_random=kernel_random, walk_totals=walk_totals,
        progress_interval_ms=progress_interval_ms, on_event=on_event, onexc=onexc,
    )
    workers = _int32("threads", threads)
    if workers < 0:
        raise ValueError(f"threads must be 0 (one path at a time) or more, not {workers}")
    lock = threading.Lock()
    requests = [
        _Request(path, settings, on_event=on_event, onexc=onexc, function=shred_many, lock=lock)
        for path in named
    ]
    for request in requests:
        _warn_about_storage(request.raw, request.dir_fd)
    batch = _Batch(requests, max(1, min(workers, len(requests))), cancel)
    if as_completed:
        return _Completions(batch)
    interruption = batch.wait()
    outcomes = batch.outcomes()
    if interruption is not None:
        raise _with_outcomes(interruption, outcomes)
    if batch.call.crash is not None:
        raise batch.call.crash
    results: List[Outcome[AnyStr]] = []
    errors: List[ShredError] = []
    for index, request in enumerate(requests):
        try:
            results.append(batch.finish(index))
        except ShredError as error:
            errors.append(error)
            results.append(error.outcome if error.outcome is not None else request.outcome())
        except BaseException as exc:  # noqa: B902 - a callback's, raised with what was done
            raise _with_outcomes(exc, outcomes)
    if errors:
        first = errors[0]
        first.failures = [failure for error in errors for failure in error.failures]
        raise _with_outcomes(first, results)
    return results


def wipe_free_space(
    path: PathArg[AnyStr],
    *,
    method: Union[Method, int, str] = "quick",
    passes: Optional[int] = None,
    on_event: Optional[EventCallback[AnyStr]] = None,
    onexc: Optional[ErrorCallback[AnyStr]] = None,
    cancel: Optional[threading.Event] = None,
    zero_pass: bool = False,
    kernel_random: bool = False,
    progress_interval_ms: Optional[int] = None,
) -> Outcome[AnyStr]:
    """Overwrite the free space of the file system holding the directory
    path with the method's passes (shred_free_space).

    Reaches the old blocks of files a copy-on-write file system relocated
    (Placement.RELOCATED) and journal copies. Each pass fills the free
    space through files in a fresh hidden directory made in path, syncs
    and removes them; random passes write random data, never zeros. While
    it runs, other programs find that file system full; the space is given
    back at once when the call ends, also on cancel and failure.

    Its keywords are shred()'s that mean something here, and mean the
    same (onexc's function is wipe_free_space); Job.start_free_space and
    wipe_free_space_async take them too. on_event gets FILE_STARTED
    (file_size: the free space found), then PASS_STARTED, PROGRESS
    (bytes_done, bytes_total over all passes, paced as shred()'s) and
    SYNCING per pass, then FILE_DONE (bytes_done: all that was written) or
    FILE_FAILED. cancel and Ctrl-C stop it as they stop shred(). Returns
    the Outcome (bytes_written, passes_completed); raises ShredError on any
    failure (ECANCELED when stopped).
    """
    request = _free_space_request(
        path, method=method, passes=passes, on_event=on_event, onexc=onexc,
        zero_pass=zero_pass, kernel_random=kernel_random, progress_interval_ms=progress_interval_ms,
    )
    return _run_one(request, cancel)


def storage_info(path: PathArg[AnyStr]) -> StorageInfo:
    """What in-place overwriting can reach at path, links followed
    (shred_storage_info). Raises ShredError when path cannot be examined."""
    raw_path, given = _path_bytes(path)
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
        raise ShredError(code, f"Cannot examine {os.fsdecode(given)}: {os.strerror(code)}", path)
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


def verify(path: PathArg[AnyStr]) -> bool:
    """Heuristic (shred_verify): does the first block (one read of at most
    4096 bytes) of the regular file at path (links followed) look
    overwritten? True when the file is empty (nothing is left to read), or
    the block is all 0x00, all 0xFF, or less than 85% printable ASCII;
    False when it looks like text. Changes nothing on disk. A path that
    cannot be examined (missing, not readable, not a regular file) raises
    ShredError, an OSError of the errno's own subclass; an empty path
    raises it with EINVAL."""
    raw_path, given = _path_bytes(path)
    if not raw_path:
        raise ShredError(_errno.EINVAL, "Invalid path for verify", path)
    name = os.fsdecode(given)
    try:
        mode = os.stat(raw_path).st_mode
        if _stat.S_ISDIR(mode):
            raise ShredError(_errno.EISDIR, f"Cannot verify a directory: {name}", path)
        if not _stat.S_ISREG(mode):
            raise ShredError(_errno.EINVAL, f"Cannot verify what is not a regular file: {name}", path)
        os.close(os.open(raw_path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC))
    except ShredError:
        raise
    except OSError as exc:
        code = exc.errno or _errno.EIO
        raise ShredError(code, f"Cannot examine {name}: {os.strerror(code)}", path) from None
    return bool(_lib.shred_verify(raw_path) == 1)


def version() -> VersionInfo:
    """The version of the library actually loaded (shred_version)."""
    number = _VERSION_NUMBER
    return VersionInfo(number // 10000, number // 100 % 100, number % 100)


# ---- Background jobs -----------------------------------------------------

_job_ids = itertools.count(1)
_jobs_lock = threading.Lock()
# Jobs still running, kept here so that a Job dropped while it runs goes
# on (with its callback) and is settled at exit.
_running_jobs: Dict[int, "Job[Any]"] = {}

ATEXIT_POLICIES = ("wait", "cancel")


def _atexit_policy(policy: str) -> None:
    if policy not in ATEXIT_POLICIES:
        raise ValueError(f"atexit_policy must be one of {ATEXIT_POLICIES}, not {policy!r}")


class Job(concurrent.futures.Future[Outcome[AnyStr]], Generic[AnyStr]):
    """A shred() call running in the background: a concurrent.futures.Future
    of its Outcome, which works with concurrent.futures.wait() and
    as_completed(), and is awaitable (await job).

    result(timeout) returns the Outcome, or raises as shred() would; a job
    stopped by cancel() or by its cancel= token ends cancelled() and raises
    concurrent.futures.CancelledError (with the Outcome as exc.outcome). It completes the moment the call returns.
    Used as a context manager, leaving the block normally waits for the
    job; leaving it by an exception cancels the job (and waits for it to
    stop).

    At interpreter exit a job still running is waited for, as
    ThreadPoolExecutor's are (atexit_policy="wait"), or with
    atexit_policy="cancel" stopped, with a RuntimeWarning naming each file
    it leaves partly overwritten. After fork(), a job inherited from the
    parent fails in the child with ShredError (ESRCH): it runs in the parent
    only.
    """

    def __init__(self, request: _Request[AnyStr], atexit_policy: str) -> None:
        super().__init__()
        self.id = next(_job_ids)
        self.path: AnyStr = request.given
        self._request: _Request[AnyStr] = request
        self._policy = atexit_policy
        self._call = _Call()
        self._link: Optional[_CancelLink] = None
        self._outcome: Optional[Outcome[AnyStr]] = None
        self._finished = threading.Event()
        self._cancel_asked = False

    @classmethod
    def start(
        cls,
        path: PathArg[AnyStr],
        *,
        method: Union[Method, int, str] = "quick",
        passes: Optional[int] = None,
        recursive: bool = False,
        threads: int = 0,
        on_event: Optional[EventCallback[AnyStr]] = None,
        onexc: Optional[ErrorCallback[AnyStr]] = None,
        cancel: Optional[threading.Event] = None,
        follow_symlinks: bool = False,
        allow_hard_links: bool = False,
        remove_others: bool = False,
        zero_pass: bool = False,
        dry_run: bool = False,
        strict: bool = False,
        dir_fd: Optional[int] = None,
        require_in_place: bool = False,
        kernel_random: bool = False,
        walk_totals: bool = False,
        progress_interval_ms: Optional[int] = None,
        follow_links: Optional[bool] = None,
        atexit_policy: str = "wait",
    ) -> "Job[AnyStr]":
        """Start shred() with these keywords as a background job, at once:
        every job started so runs at the same time as the others (each
        with its threads); ShredExecutor bounds how many run together.

        on_event and onexc run on the job's threads; an exception they
        raise stops the job and is re-raised by result(). cancel: a
        CancelToken (or threading.Event) that stops the job as cancel()
        does: the job ends cancelled. atexit_policy: "wait" or "cancel",
        what interpreter exit does with the job while it runs; "cancel"
        follows the job's events to name the files it leaves.
        """
        job = cls._prepare(
            path, method=method, passes=passes, recursive=recursive, threads=threads,
            on_event=on_event, onexc=onexc, cancel=cancel, follow_symlinks=_follow(follow_symlinks, follow_links),
            allow_hard_links=allow_hard_links, remove_others=remove_others, zero_pass=zero_pass,
            dry_run=dry_run, strict=strict, dir_fd=dir_fd, require_in_place=require_in_place,
            kernel_random=kernel_random, walk_totals=walk_totals,
            progress_interval_ms=progress_interval_ms, atexit_policy=atexit_policy,
        )
        job._launch()
        return job

    @classmethod
    def start_free_space(
        cls,
        path: PathArg[AnyStr],
        *,
        method: Union[Method, int, str] = "quick",
        passes: Optional[int] = None,
        on_event: Optional[EventCallback[AnyStr]] = None,
        onexc: Optional[ErrorCallback[AnyStr]] = None,
        cancel: Optional[threading.Event] = None,
        zero_pass: bool = False,
        kernel_random: bool = False,
        progress_interval_ms: Optional[int] = None,
        atexit_policy: str = "wait",
    ) -> "Job[AnyStr]":
        """Start wipe_free_space() with these keywords as a background job,
        which behaves as Job.start's does."""
        _atexit_policy(atexit_policy)
        request = _free_space_request(
            path, method=method, passes=passes, on_event=on_event, onexc=onexc, zero_pass=zero_pass,
            kernel_random=kernel_random, progress_interval_ms=progress_interval_ms,
            track=atexit_policy == "cancel",
        )
        job = cls(request, atexit_policy)
        job._link = _CancelLink(cancel, job._call.flag, request.dispatcher)
        job._launch()
        return job

    @classmethod
    def _prepare(
        cls,
        path: PathArg[AnyStr],
        *,
        cancel: Optional[threading.Event],
        on_event: Optional[EventCallback[AnyStr]],
        onexc: Optional[ErrorCallback[AnyStr]],
        atexit_policy: str,
        **keywords: Any,
    ) -> "Job[AnyStr]":
        """The job of a shred() call, checked and ready, not yet running."""
        _atexit_policy(atexit_policy)
        settings = _settings(on_event=on_event, onexc=onexc, **keywords)
        request = _Request(
            path, settings, on_event=on_event, onexc=onexc, function=shred, track=atexit_policy == "cancel"
        )
        _warn_about_storage(request.raw, request.dir_fd)
        job = cls(request, atexit_policy)
        job._link = _CancelLink(cancel, job._call.flag, request.dispatcher)
        return job

    def _launch(self) -> None:
        run = self._request.bind(self._call)

        def work() -> None:
            if self.set_running_or_notify_cancel():
                run()

        with _jobs_lock:
            _running_jobs[self.id] = self
        self._call.start(work, then=self._settle)

    # -- completion, on the job's helper thread

    def _settle(self) -> None:
        with _jobs_lock:
            _running_jobs.pop(self.id, None)
        if self._link is not None:
            self._link.close()
        try:
            if self.cancelled():  # cancelled before it began
                return
            outcome = self._request.outcome()
            self._outcome = outcome
            if self._call.crash is not None:
                self.set_exception(self._call.crash)
            elif outcome.error == _errno.ECANCELED and (self._cancel_asked or self._stopped_by_token()):
                self._set_cancelled()
            else:
                try:
                    result = self._request.finish(outcome)
                except BaseException as exc:  # noqa: B902 - the job's own result
                    self.set_exception(exc)
                else:
                    self.set_result(result)
        finally:
            self._finished.set()

    def _stopped_by_token(self) -> bool:
        return self._link is not None and self._link.is_set()

    def _set_cancelled(self) -> None:
        """RUNNING -> CANCELLED, which concurrent.futures offers for a
        pending future only; its waiters hear it as a cancellation."""
        condition: threading.Condition = getattr(self, "_condition")
        with condition:
            setattr(self, "_state", CANCELLED_AND_NOTIFIED)
            for waiter in getattr(self, "_waiters"):
                waiter.add_cancelled(self)
            condition.notify_all()
        getattr(self, "_invoke_callbacks")()

    def _request_cancel(self) -> None:
        self._cancel_asked = True
        self._call.stop()

    def _lose(self) -> None:
        """In a child after fork(): the job's threads stayed in the parent."""
        setattr(self, "_condition", threading.Condition())
        setattr(self, "_waiters", [])
        setattr(self, "_done_callbacks", [])  # they belong to the parent
        self._finished = threading.Event()
        message = f"Job {self.id} was started before fork() and runs in the parent process only"
        self._outcome = _empty_outcome(self.path, _errno.ESRCH, message)
        if not self.done():
            setattr(self, "_state", FINISHED)
            error = ShredError(_errno.ESRCH, message, self._request.operand, self._outcome)
            setattr(self, "_exception", error)
        self._finished.set()

    # -- the Future

    def cancel(self) -> bool:
        """Stop the job: a pending one never starts, a running one stops at
        its next check (shred_path's cancel flag), and this waits until it
        has. Returns True when the job ended cancelled (a file it was
        shredding stays, partly overwritten, under its own name); False
        when it had ended already, or ended otherwise before it could stop.
        Called from the job's own on_event, it asks and returns True."""
        if super().cancel():
            return True
        if self.done():
            return self.cancelled()
        self._request_cancel()
        dispatcher = self._request.dispatcher
        if dispatcher is not None and dispatcher.thread_id == threading.get_ident():
            return True
        self._finished.wait()
        return self.cancelled()

    def result(self, timeout: Optional[float] = None) -> Outcome[AnyStr]:
        try:
            return cast("Outcome[AnyStr]", super().result(timeout))
        except concurrent.futures.CancelledError:
            raise self._cancelled_error() from None

    def exception(self, timeout: Optional[float] = None) -> Optional[BaseException]:
        try:
            return super().exception(timeout)
        except concurrent.futures.CancelledError:
            raise self._cancelled_error() from None

    def _cancelled_error(self) -> BaseException:
        error = concurrent.futures.CancelledError(f"job {self.id} on {self.path!r} was cancelled")
        return _attach(error, self._outcome)

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Wait until the job has ended, at most timeout seconds (None: no
        limit). Returns True when it has ended, False on timeout."""
        return self._finished.wait(timeout)

    @property
    def outcome(self) -> Optional[Outcome[AnyStr]]:
        """The job's Outcome once it has ended (success or failure), else None."""
        return self._outcome if self._finished.is_set() else None

    @property
    def progress(self) -> int:
        """Percent done of the file being shredded, 0 to 100: followed from
        the job's events when it has on_event (or onexc, or
        atexit_policy="cancel"); else 0 until the job succeeds, then 100."""
        outcome = self.outcome
        if outcome is not None and outcome.ok:
            return 100
        dispatcher = self._request.dispatcher
        return dispatcher.percent if dispatcher is not None else 0

    @property
    def event_error(self) -> Optional[BaseException]:
        """The exception on_event or onexc raised, which stopped the job."""
        error = self.exception() if self.done() and not self.cancelled() else None
        return error if error is not None and not isinstance(error, ShredError) else None

    # -- asyncio

    def __await__(self) -> Generator[Any, None, Outcome[AnyStr]]:
        return self._await().__await__()

    async def _await(self) -> Outcome[AnyStr]:
        loop = asyncio.get_running_loop()
        ended: "asyncio.Future[None]" = loop.create_future()

        def settle() -> None:
            if not ended.done():
                ended.set_result(None)

        def wake(_: Any) -> None:
            try:
                loop.call_soon_threadsafe(settle)
            except RuntimeError:  # the loop has closed
                pass

        self.add_done_callback(wake)
        try:
            await asyncio.shield(ended)
        except asyncio.CancelledError as exc:
            self._request_cancel()
            while not ended.done():
                try:
                    await asyncio.shield(ended)
                except asyncio.CancelledError:
                    pass
            raise _attach(exc, self._outcome)
        return self.result()

    # -- with

    def __enter__(self) -> "Job[AnyStr]":
        return self

    def __exit__(self, exc_type: Any, exc: Any, traceback: Any) -> None:
        if exc_type is not None:
            self.cancel()
            return
        try:
            self._finished.wait()
        except BaseException:
            self._request_cancel()
            _wait_absorbing(self._finished)
            raise

    def __repr__(self) -> str:
        if not self.done():
            state = "running" if self.running() else "pending"
        elif self.cancelled():
            state = "cancelled"
        else:
            state = "failed" if self.exception() is not None else "done"
        return f"<libshred.Job {self.id} {self.path!r} {state}>"


def _wait_absorbing(event: threading.Event) -> None:
    """Wait for event whatever is raised meanwhile (a call must end before
    its buffers go)."""
    while True:
        try:
            event.wait()
            return
        except BaseException:  # noqa: B902 - absorbed, see above
            continue


async def shred_async(
    path: PathArg[AnyStr],
    *,
    method: Union[Method, int, str] = "quick",
    passes: Optional[int] = None,
    recursive: bool = False,
    threads: int = 0,
    on_event: Optional[EventCallback[AnyStr]] = None,
    onexc: Optional[ErrorCallback[AnyStr]] = None,
    cancel: Optional[threading.Event] = None,
    follow_symlinks: bool = False,
    allow_hard_links: bool = False,
    remove_others: bool = False,
    zero_pass: bool = False,
    dry_run: bool = False,
    strict: bool = False,
    dir_fd: Optional[int] = None,
    require_in_place: bool = False,
    kernel_random: bool = False,
    walk_totals: bool = False,
    progress_interval_ms: Optional[int] = None,
    follow_links: Optional[bool] = None,
    atexit_policy: str = "wait",
) -> Outcome[AnyStr]:
    """shred() as a coroutine, with the same keywords: the call runs as a
    Job while the event loop goes on. Cancelling the awaiting task, or
    setting cancel, stops the call; CancelledError is raised once it has
    stopped, with the Outcome attached."""
    job: Job[AnyStr] = Job.start(
        path, method=method, passes=passes, recursive=recursive, threads=threads,
        on_event=on_event, onexc=onexc, cancel=cancel, follow_symlinks=follow_symlinks,
        allow_hard_links=allow_hard_links, remove_others=remove_others, zero_pass=zero_pass,
        dry_run=dry_run, strict=strict, dir_fd=dir_fd, require_in_place=require_in_place,
        kernel_random=kernel_random, walk_totals=walk_totals, progress_interval_ms=progress_interval_ms,
        follow_links=follow_links, atexit_policy=atexit_policy,
    )
    return await job


async def wipe_free_space_async(
    path: PathArg[AnyStr],
    *,
    method: Union[Method, int, str] = "quick",
    passes: Optional[int] = None,
    on_event: Optional[EventCallback[AnyStr]] = None,
    onexc: Optional[ErrorCallback[AnyStr]] = None,
    cancel: Optional[threading.Event] = None,
    zero_pass: bool = False,
    kernel_random: bool = False,
    progress_interval_ms: Optional[int] = None,
    atexit_policy: str = "wait",
) -> Outcome[AnyStr]:
    """wipe_free_space() as a coroutine, as shred_async() is shred()'s."""
    job: Job[AnyStr] = Job.start_free_space(
        path, method=method, passes=passes, on_event=on_event, onexc=onexc, cancel=cancel,
        zero_pass=zero_pass, kernel_random=kernel_random, progress_interval_ms=progress_interval_ms,
        atexit_policy=atexit_policy,
    )
    return await job


class ShredExecutor:
    """Runs shred() jobs, at most max_workers of them at once, as
    concurrent.futures.ThreadPoolExecutor runs its calls: submit() returns
    a Job at once, which waits, pending, for a free slot (Job.start starts
    every job at once, each with its own threads). A job cancelled while
    pending never starts.

    max_workers: how many jobs run together (default 4; each job's own
    threads= still applies within it). Used as a context manager, leaving
    the block calls shutdown(wait=True).
    """

    def __init__(self, max_workers: Optional[int] = None) -> None:
        if max_workers is None:
            max_workers = 4
        if isinstance(max_workers, bool) or operator.index(max_workers) <= 0:
            raise ValueError(f"max_workers must be a positive int, not {max_workers!r}")
        self.max_workers = operator.index(max_workers)
        self._lock = threading.Lock()
        self._pending: "Deque[Job[Any]]" = collections.deque()
        self._running: Set[int] = set()
        self._closed = False

    def submit(
        self,
        path: PathArg[AnyStr],
        *,
        method: Union[Method, int, str] = "quick",
        passes: Optional[int] = None,
        recursive: bool = False,
        threads: int = 0,
        on_event: Optional[EventCallback[AnyStr]] = None,
        onexc: Optional[ErrorCallback[AnyStr]] = None,
        cancel: Optional[threading.Event] = None,
        follow_symlinks: bool = False,
        allow_hard_links: bool = False,
        remove_others: bool = False,
        zero_pass: bool = False,
        dry_run: bool = False,
        strict: bool = False,
        dir_fd: Optional[int] = None,
        require_in_place: bool = False,
        kernel_random: bool = False,
        walk_totals: bool = False,
        progress_interval_ms: Optional[int] = None,
        follow_links: Optional[bool] = None,
        atexit_policy: str = "wait",
    ) -> Job[AnyStr]:
        """A Job of shred(path) with Job.start's keywords, started once
        fewer than max_workers jobs of this executor run."""
        job: Job[AnyStr] = Job._prepare(
            path, method=method, passes=passes, recursive=recursive, threads=threads,
            on_event=on_event, onexc=onexc, cancel=cancel, follow_symlinks=_follow(follow_symlinks, follow_links),
            allow_hard_links=allow_hard_links, remove_others=remove_others, zero_pass=zero_pass,
            dry_run=dry_run, strict=strict, dir_fd=dir_fd, require_in_place=require_in_place,
            kernel_random=kernel_random, walk_totals=walk_totals,
            progress_interval_ms=progress_interval_ms, atexit_policy=atexit_policy,
        )
        with self._lock:
            if self._closed:
                raise RuntimeError("cannot submit to a ShredExecutor after shutdown")
            self._pending.append(job)
        # Known to the exit handler while pending: it is waited for (or
        # cancelled) at exit like a running one.
        with _jobs_lock:
            _running_jobs[job.id] = job
        job.add_done_callback(self._ended)
        self._pump()
        return job

    def map(
        self,
        paths: Iterable[PathArg[AnyStr]],
        *,
        timeout: Optional[float] = None,
        method: Union[Method, int, str] = "quick",
        passes: Optional[int] = None,
        recursive: bool = False,
        threads: int = 0,
        on_event: Optional[EventCallback[AnyStr]] = None,
        onexc: Optional[ErrorCallback[AnyStr]] = None,
        cancel: Optional[threading.Event] = None,
        follow_symlinks: bool = False,
        allow_hard_links: bool = False,
        remove_others: bool = False,
        zero_pass: bool = False,
        dry_run: bool = False,
        strict: bool = False,
        dir_fd: Optional[int] = None,
        require_in_place: bool = False,
        kernel_random: bool = False,
        walk_totals: bool = False,
        progress_interval_ms: Optional[int] = None,
        follow_links: Optional[bool] = None,
        atexit_policy: str = "wait",
    ) -> Iterator[Outcome[AnyStr]]:
        """Submit every path at once; yield the Outcomes in the order of
        paths, as Executor.map does, raising a job's exception when its
        turn comes (the jobs not yet yielded are cancelled then)."""
        named = _several_paths(paths)
        jobs = [
            self.submit(
                path, method=method, passes=passes, recursive=recursive, threads=threads,
                on_event=on_event, onexc=onexc, cancel=cancel, follow_symlinks=follow_symlinks,
                allow_hard_links=allow_hard_links, remove_others=remove_others, zero_pass=zero_pass,
                dry_run=dry_run, strict=strict, dir_fd=dir_fd, require_in_place=require_in_place,
                kernel_random=kernel_random, walk_totals=walk_totals,
                progress_interval_ms=progress_interval_ms, follow_links=follow_links,
                atexit_policy=atexit_policy,
            )
            for path in named
        ]
        return self._results(jobs, timeout)

    @staticmethod
    def _results(jobs: List[Job[AnyStr]], timeout: Optional[float]) -> Iterator[Outcome[AnyStr]]:
        try:
            for job in jobs:
                yield job.result(timeout)
        finally:
            for job in jobs:
                if not job.done():
                    job.cancel()

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """No more submit(); with cancel_futures, the pending jobs are
        cancelled; with wait, returns once every job has ended."""
        with self._lock:
            self._closed = True
            pending = list(self._pending)
        if cancel_futures:
            for job in pending:
                job.cancel()
        if wait:
            for job in pending + self._jobs_running():
                job.wait()

    def _jobs_running(self) -> List[Job[Any]]:
        with _jobs_lock:
            return [job for job_id, job in _running_jobs.items() if job_id in self._running]

    def _ended(self, job: "concurrent.futures.Future[Any]") -> None:
        with self._lock:
            self._running.discard(cast("Job[Any]", job).id)
        self._pump()

    def _pump(self) -> None:
        """Start pending jobs while a slot is free; a job cancelled while
        pending is launched at once to end (it runs nothing)."""
        while True:
            with self._lock:
                if not self._pending:
                    return
                job = self._pending[0]
                if not job.cancelled():
                    if len(self._running) >= self.max_workers:
                        return
                    self._running.add(job.id)
                self._pending.popleft()
            job._launch()

    def __enter__(self) -> "ShredExecutor":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.shutdown(wait=True)


@atexit.register
def _settle_jobs_at_exit() -> None:
    # Before the interpreter is torn down, while a job's callback can still
    # run: wait for every running job, or stop those whose policy says so.
    with _jobs_lock:
        jobs = list(_running_jobs.values())
    for job in jobs:
        if job._policy == "cancel":
            job._request_cancel()
    try:
        for job in jobs:
            job._finished.wait()
    except BaseException:  # Ctrl-C while waiting at exit: stop them all
        for job in jobs:
            job._request_cancel()
        for job in jobs:
            _wait_absorbing(job._finished)
        for job in jobs:
            job._policy = "cancel"
    for job in jobs:
        outcome = job._outcome
        if job._policy != "cancel" or outcome is None or outcome.error != _errno.ECANCELED:
            continue
        dispatcher = job._request.dispatcher
        touched = list(dispatcher.touched) if dispatcher is not None else [job.path]
        left = ", ".join(repr(path) for path in touched) if touched else "none (nothing written yet)"
        warnings.warn(
            f"libshred: job {job.id} on {job.path!r} was cancelled at interpreter exit; "
            f"files left partly overwritten: {left}",
            RuntimeWarning,
            stacklevel=1,
        )


def _after_fork_in_child() -> None:
    global _helpers, _jobs_lock
    _helpers = _HelperPool()
    _jobs_lock = threading.Lock()
    jobs = list(_running_jobs.values())
    _running_jobs.clear()
    for job in jobs:
        job._lose()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)

# SPDX-License-Identifier: MIT
"""Loading libshred.so.1 and declaring its C interface for ctypes.

The library is looked for, in this order:

1. the file named by the ``LIBSHRED_LIBRARY`` environment variable (when it
   is set and not empty, nothing else is tried);
2. a copy shipped inside this package (``libshred/libshred.so.1``, present
   in a wheel built with the library in it);
3. the system's ``libshred.so.1``, as the dynamic loader finds it.

The library found must have the extended interface: the ``shred_version``
symbol, reporting version 1.1 or later of major version 1. Anything else
raises ImportError saying what was found and what to install.
"""

from __future__ import annotations

import ctypes
import errno
import os
import sys
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int32,
    c_int64,
    c_uint32,
    c_void_p,
)
from pathlib import Path
from typing import Any, List, Optional, Set, Tuple

if not sys.platform.startswith("linux"):
    raise ImportError(
        f"libshred needs Linux: it binds libshred.so.1, a Linux library, and this is {sys.platform}",
        name="libshred",
    )

LIBRARY_NAME = "libshred.so.1"
ENV_VARIABLE = "LIBSHRED_LIBRARY"

# MAJOR * 10000 + MINOR * 100 + PATCH, as shred_version() returns it.
MIN_VERSION_NUMBER = 10100

INSTALL_HINT = (
    "Install libshred 1.1 or later: the Debian package libshred1 "
    "(scripts/package.sh builds it), or build the library with "
    "'cmake --preset default && cmake --build --preset default' and install "
    "it with 'cmake --install build/default' and 'ldconfig'; or set "
    f"{ENV_VARIABLE} to the path of a built {LIBRARY_NAME}."
)


# ---- Structs of the extended interface (tier 3) -------------------------


class ShredOptions(Structure):
    """struct shred_options."""


class ShredOutcome(Structure):
    """struct shred_outcome."""

    _fields_ = [
        ("size", c_uint32),
        ("error", c_int32),
        ("message", c_char * 1024),
        ("files_shredded", c_int64),
        ("files_failed", c_int64),
        ("files_left", c_int64),
        ("dirs_removed", c_int64),
        ("dirs_kept", c_int64),
        ("symlinks_left", c_int64),
        ("fifos_left", c_int64),
        ("sockets_left", c_int64),
        ("devices_left", c_int64),
        ("others_removed", c_int64),
        ("bytes_written", c_int64),
        ("passes_completed", c_int64),
        ("duration_ms", c_int64),
        ("dirs_left", c_int64),
        ("files_in_place", c_int64),
        ("files_relocated", c_int64),
        ("files_shared", c_int64),
        ("files_inline", c_int64),
        ("files_encoded", c_int64),
        ("files_placement_unknown", c_int64),
        ("journal_checkpoints", c_int64),
        ("files_copied", c_int64),
        ("files_journaled", c_int64),
    ]


class ShredEvent(Structure):
    """struct shred_event."""

    _fields_ = [
        ("size", c_uint32),
        ("kind", c_int32),
        ("path", c_char_p),
        ("file_size", c_int64),
        ("link_count", c_int64),
        ("pass_index", c_int32),
        ("pass_count", c_int32),
        ("pattern_kind", c_int32),
        ("entry_type", c_int32),
        ("bytes_done", c_int64),
        ("bytes_total", c_int64),
        ("reason", c_int32),
        ("error", c_int32),
        ("message", c_char_p),
        ("placement", c_int32),
        ("reserved", c_int32),
        ("stage", c_int32),
        ("reserved2", c_int32),
        ("walk_files_total", c_int64),
        ("walk_bytes_total", c_int64),
    ]


class ShredStorage(Structure):
    """struct shred_storage."""

    _fields_ = [
        ("size", c_uint32),
        ("flags", c_uint32),
        ("known", c_uint32),
        ("fs_type", c_char * 64),
        ("source", c_char * 256),
    ]


# int32_t (*shred_event_fn)(const shred_event *event, void *user)
EVENT_FN = CFUNCTYPE(c_int32, POINTER(ShredEvent), c_void_p)

# reserved fills the gap before cancel that only 64-bit ABIs have, and
# reserved_tail the one after progress_interval_ms.
_POINTERS_ARE_64_BIT = ctypes.sizeof(c_void_p) == 8
ShredOptions._fields_ = [
    ("size", c_uint32),
    ("method", c_int32),
    ("passes", c_int32),
    ("flags", c_uint32),
    ("threads", c_int32),
    *([("reserved", c_uint32)] if _POINTERS_ARE_64_BIT else []),
    ("cancel", POINTER(c_int32)),
    ("on_event", EVENT_FN),
    ("user", c_void_p),
    ("progress_interval_ms", c_uint32),
    ("reserved_tail", c_uint32),
]

# The size of shred_options before progress_interval_ms: what a library
# without progress pacing knows (it refuses a larger struct whose extra
# bytes are set, E2BIG).
OPTIONS_SIZE_BEFORE_PACING: int = ShredOptions.progress_interval_ms.offset

# Event fields with the byte offset at which each ends: the library fills
# only the first event.size bytes, the rest count as zero.
EVENT_FIELDS: List[Tuple[str, int]] = [
    (name, getattr(ShredEvent, name).offset + getattr(ShredEvent, name).size)
    for name, _ in ShredEvent._fields_
    if name != "size"
]

# Option flags (SHRED_FLAG_*).
FLAG_FOLLOW_TOP_LINK = 1 << 0
FLAG_RECURSIVE = 1 << 1
FLAG_ALLOW_HARD_LINKS = 1 << 2
FLAG_REMOVE_OTHERS = 1 << 3
FLAG_ZERO_PASS = 1 << 4
FLAG_DRY_RUN = 1 << 5
FLAG_KERNEL_RANDOM = 1 << 6
FLAG_REQUIRE_IN_PLACE = 1 << 7
FLAG_NO_JOURNAL_CHECKPOINT = 1 << 8
FLAG_ASK_WRITE_PROTECTED = 1 << 9
FLAG_WALK_TOTALS = 1 << 10

# Whether the loaded library paces its PROGRESS events
# (shred_options.progress_interval_ms) and counts a walk first
# (FLAG_WALK_TOTALS, the events' walk_*_total): both came in one release.
PACING = False


# ---- Finding and loading the library ------------------------------------


class _LinkMap(Structure):
    _fields_ = [("l_addr", c_void_p), ("l_name", c_char_p)]


_RTLD_DI_LINKMAP = 2


def _loaded_path(lib: ctypes.CDLL, fallback: str) -> str:
    """The file the dynamic loader actually mapped for lib, if it can tell."""
    try:
        dlinfo = ctypes.CDLL(None).dlinfo
    except (OSError, AttributeError):
        return fallback
    dlinfo.argtypes = [c_void_p, ctypes.c_int, c_void_p]
    dlinfo.restype = ctypes.c_int
    link_map = POINTER(_LinkMap)()
    if dlinfo(lib._handle, _RTLD_DI_LINKMAP, ctypes.byref(link_map)) != 0 or not link_map:
        return fallback
    name = link_map.contents.l_name
    return os.path.realpath(os.fsdecode(name)) if name else fallback


def _candidates() -> List[Tuple[str, str]]:
    """(how it was found, what to hand dlopen), in the order to try."""
    named = os.environ.get(ENV_VARIABLE, "")
    if named:
        return [(f"{ENV_VARIABLE}={named}", named)]
    shipped = Path(__file__).with_name(LIBRARY_NAME)
    found = []
    if shipped.is_file():
        found.append((f"the copy shipped in the package ({shipped})", str(shipped)))
    found.append((f"the system's {LIBRARY_NAME}", LIBRARY_NAME))
    return found


def load() -> Tuple[ctypes.CDLL, str, int]:
    """Load the library; return it, the path loaded and its version number."""
    tried = []
    lib: Optional[ctypes.CDLL] = None
    origin = ""
    for origin, name in _candidates():
        try:
            lib = ctypes.CDLL(name, use_errno=True)
            break
        except OSError as exc:
            tried.append(f"{origin} cannot be loaded ({exc})")
    if lib is None:
        raise ImportError(
            "libshred: no usable " + LIBRARY_NAME + " was found: "
            + "; ".join(tried) + ". " + INSTALL_HINT,
            name="libshred",
        )

    path = _loaded_path(lib, name)
    try:
        version_fn = lib.shred_version
    except AttributeError:
        what = (
            "it is libshred 1.0, without the extended interface this package needs"
            if hasattr(lib, "shred_file")
            else "it is not libshred"
        )
        raise ImportError(
            f"libshred: {origin} was loaded from {path}, but it has no "
            f"shred_version(): {what}. {INSTALL_HINT}",
            name="libshred",
            path=path,
        ) from None
    version_fn.argtypes = []
    version_fn.restype = c_uint32
    number = int(version_fn())
    if number < MIN_VERSION_NUMBER or number // 10000 != 1:
        raise ImportError(
            f"libshred: {origin} was loaded from {path}, but it is version "
            f"{format_version(number)}; this package needs version 1.1 or "
            f"later of major version 1. {INSTALL_HINT}",
            name="libshred",
            path=path,
        )
    _declare(lib)
    global PACING
    PACING = _knows_pacing(lib)
    return lib, path, number


def _knows_pacing(lib: ctypes.CDLL) -> bool:
    """Asks the library once: options with progress_interval_ms set and no
    path. A library without the field refuses the options (E2BIG) before it
    looks at the path; one with it refuses the missing path. Nothing is
    touched either way."""
    options = ShredOptions()
    options.size = ctypes.sizeof(ShredOptions)
    options.progress_interval_ms = 1
    outcome = ShredOutcome()
    outcome.size = ctypes.sizeof(ShredOutcome)
    lib.shred_path(None, ctypes.byref(options), ctypes.byref(outcome))
    return int(outcome.error) != errno.E2BIG


def format_version(number: int) -> str:
    return f"{number // 10000}.{number // 100 % 100}.{number % 100}"


# Functions the binding can do without: a call of one that the library
# lacks raises ShredError (ENOSYS) instead of failing the import.
OPTIONAL = {"shred_storage_info", "shred_path_at", "shred_paths", "shred_free_space"}
MISSING: Set[str] = set()


def _declare(lib: ctypes.CDLL) -> None:
    """Give every function the binding calls its C prototype."""

    def proto(name: str, restype: Any, *argtypes: Any) -> None:
        try:
            fn = getattr(lib, name)
        except AttributeError:
            if name not in OPTIONAL:
                raise ImportError(
                    f"libshred: the library at {_loaded_path(lib, '?')} reports version "
                    f"1.1 or later but lacks {name}(). {INSTALL_HINT}",
                    name="libshred",
                ) from None
            MISSING.add(name)
            return
        fn.restype = restype
        fn.argtypes = list(argtypes)

    proto("shred_path", c_int32, c_char_p, POINTER(ShredOptions), POINTER(ShredOutcome))
    proto(
        "shred_path_at", c_int32, ctypes.c_int, c_char_p, POINTER(ShredOptions), POINTER(ShredOutcome)
    )
    proto("shred_storage_info", c_int32, c_char_p, POINTER(ShredStorage))
    proto("shred_free_space", c_int32, c_char_p, POINTER(ShredOptions), POINTER(ShredOutcome))
    proto("shred_verify", c_int32, c_char_p)
    proto("shred_method_name", c_char_p, c_int32)
    proto("shred_method_passes", c_int32, c_int32)

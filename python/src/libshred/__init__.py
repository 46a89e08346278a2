# SPDX-License-Identifier: MIT
"""libshred: destroy files beyond ordinary recovery.

A ctypes binding of libshred's extended interface (include/shred.h, tier 3):
shred() overwrites a regular file in place, pass after pass, forces every
pass to the storage device with fsync, truncates the file to zero length,
renames it to a random name in its own directory and unlinks it there;
with recursive=True it walks a directory. Job runs the same call in the
background (ShredExecutor bounds how many run at once), storage_info() tells what in-place overwriting can reach at a
path, and verify() checks whether a file looks overwritten. Every call runs
on a helper thread while the caller waits, so Ctrl-C stops it at once.

Overwriting in place destroys the data only where the file system writes
the new bytes over the old blocks: not on copy-on-write or log-structured
file systems, with data journaling, snapshots or backups, nor on SSDs and
flash (wear levelling). storage_info() reports what it can find out.

Importing the package loads libshred.so.1: the file named by the
LIBSHRED_LIBRARY environment variable, else a copy shipped inside the
package, else the system's. A missing library, or one older than 1.1,
raises ImportError saying what was found and what to install; so does any
platform but Linux.

The package's version is the C library's (its CMake project version).
"""

from ._api import (
    _ERROR_CLASSES,
    ATEXIT_POLICIES,
    DEFAULT_PROGRESS_INTERVAL_MS,
    LIBRARY_PATH,
    CancelToken,
    EntryType,
    Event,
    EventKind,
    Failure,
    Job,
    Method,
    Outcome,
    Pattern,
    Placement,
    Reason,
    ShredError,
    ShredExecutor,
    Storage,
    StorageInfo,
    StorageWarning,
    VersionInfo,
    shred,
    shred_async,
    shred_many,
    storage_info,
    verify,
    version,
    wipe_free_space,
    wipe_free_space_async,
)
from ._version import package_version

__version__ = package_version()

__all__ = [
    "ATEXIT_POLICIES",
    "DEFAULT_PROGRESS_INTERVAL_MS",
    "LIBRARY_PATH",
    "CancelToken",
    "EntryType",
    "Event",
    "EventKind",
    "Failure",
    "Job",
    "Method",
    "Outcome",
    "Pattern",
    "Placement",
    "Reason",
    "ShredError",
    "ShredExecutor",
    "Storage",
    "StorageInfo",
    "StorageWarning",
    "VersionInfo",
    "shred",
    "shred_async",
    "shred_many",
    "storage_info",
    "verify",
    "version",
    "wipe_free_space",
    "wipe_free_space_async",
]

# ShredError's subclasses by errno (ShredFileNotFoundError, ...): public,
# so that they can be caught by name, and reachable here so that they pickle.
globals().update({cls.__name__: cls for cls in _ERROR_CLASSES.values()})
__all__ += sorted(cls.__name__ for cls in _ERROR_CLASSES.values())

# Public names say they come from here, not from the private modules.
for _name in __all__:
    _object = globals()[_name]
    if isinstance(_object, type) or callable(_object):
        try:
            _object.__module__ = __name__
        except (AttributeError, TypeError):
            pass
del _name, _object

# SPDX-License-Identifier: MIT
"""libshred: destroy files beyond ordinary recovery.

A ctypes binding of libshred's extended interface (include/shred.h, tier 3):
shred() overwrites a regular file in place, pass after pass, forces every
pass to the storage device with fsync, truncates the file to zero length,
renames it to a random name in its own directory and unlinks it there;
with recursive=True it walks a directory. Job runs the same call in the
background, storage_info() tells what in-place overwriting can reach at a
path, and verify() checks whether a file looks overwritten.

Overwriting in place destroys the data only where the file system writes
the new bytes over the old blocks: not on copy-on-write or log-structured
file systems, with data journaling, snapshots or backups, nor on SSDs and
flash (wear levelling). storage_info() reports what it can find out.

Importing the package loads libshred.so.1: the file named by the
LIBSHRED_LIBRARY environment variable, else a copy shipped inside the
package, else the system's. A missing library, or one older than 1.1,
raises ImportError saying what was found and what to install.
"""

from ._api import (
    LIBRARY_PATH,
    EntryType,
    Event,
    EventKind,
    Job,
    Method,
    Outcome,
    Pattern,
    Placement,
    Reason,
    ShredError,
    Storage,
    StorageInfo,
    VersionInfo,
    shred,
    storage_info,
    verify,
    version,
)
from ._freespace import wipe_free_space

__version__ = "1.2.0"

__all__ = [
    "LIBRARY_PATH",
    "EntryType",
    "Event",
    "EventKind",
    "Job",
    "Method",
    "Outcome",
    "Pattern",
    "Placement",
    "Reason",
    "ShredError",
    "Storage",
    "StorageInfo",
    "VersionInfo",
    "shred",
    "storage_info",
    "verify",
    "version",
    "wipe_free_space",
]

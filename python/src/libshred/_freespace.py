# SPDX-License-Identifier: MIT
"""wipe_free_space(): overwrite the free space of a file system
(shred_free_space). It lives beside shred() in _api, with which it shares
every keyword; this module keeps the old import path."""

from ._api import wipe_free_space, wipe_free_space_async

__all__ = ["wipe_free_space", "wipe_free_space_async"]

# SPDX-License-Identifier: MIT
"""Nautilus: "Shred…" on the selected files and folders. It only opens
shredder-gtk with the selection; the confirmation there decides."""

import subprocess
from urllib.parse import unquote, urlparse

from gi.repository import GObject, Nautilus


class ShredderMenu(GObject.GObject, Nautilus.MenuProvider):
    def _shred(self, menu, files):
        paths = [unquote(urlparse(f.get_uri()).path) for f in files if f.get_uri_scheme() == "file"]
        if paths:
            subprocess.Popen(["shredder-gtk", "--", *paths])

    def get_file_items(self, *args):
        files = args[-1]
        if not files or any(f.get_uri_scheme() != "file" for f in files):
            return []
        item = Nautilus.MenuItem(
            name="ShredderMenu::Shred", label="Shred…", tip="Destroy the selection beyond ordinary recovery"
        )
        item.connect("activate", self._shred, files)
        return [item]

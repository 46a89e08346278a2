# SPDX-License-Identifier: MIT
"""The package's version, which is the C library's: CMakeLists.txt's
project(... VERSION x.y.z) is its one source. A build writes it into
_built_version.py (see setup.py); run from the source tree, the package
reads CMakeLists.txt two levels above its src directory."""

from __future__ import annotations

import importlib
import re
from pathlib import Path
from typing import Optional

PROJECT_VERSION = re.compile(r"^\s*project\s*\([^)]*?\bVERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", re.M | re.S)


def cmake_version(cmake_lists: Path) -> Optional[str]:
    """The VERSION of project() in the CMakeLists.txt at cmake_lists."""
    try:
        found = PROJECT_VERSION.search(cmake_lists.read_text(encoding="utf-8"))
    except OSError:
        return None
    return found.group(1) if found else None


def package_version() -> str:
    try:
        built = importlib.import_module(f"{__package__}._built_version")
        return str(built.VERSION)
    except ImportError:
        pass
    source = Path(__file__).resolve().parents[3] / "CMakeLists.txt"
    return cmake_version(source) or "0+unknown"

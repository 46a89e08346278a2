# SPDX-License-Identifier: MIT
"""The ctypes structs match the C header's layout, field by field."""

import ctypes
import shutil
import subprocess
from pathlib import Path

import pytest

from libshred import _ffi

HEADER_DIR = Path(__file__).resolve().parents[2] / "include"

STRUCTS = {
    "shred_options": _ffi.ShredOptions,
    "shred_outcome": _ffi.ShredOutcome,
    "shred_event": _ffi.ShredEvent,
    "shred_storage": _ffi.ShredStorage,
}


# Fields of the release that paces progress events and counts a walk
# first: the ctypes structs carry them ahead of a header without them, and
# the library is asked whether it knows them (_ffi.PACING).
PACING_FIELDS = {"progress_interval_ms", "reserved_tail", "walk_files_total", "walk_bytes_total"}


def _header_paces():
    return "progress_interval_ms" in (HEADER_DIR / "shred.h").read_text()


def _fields(cls):
    return [field for field, _ in cls._fields_ if _header_paces() or field not in PACING_FIELDS]


def _size(cls):
    if _header_paces():
        return ctypes.sizeof(cls)
    extra = [getattr(cls, field).offset for field, _ in cls._fields_ if field in PACING_FIELDS]
    return min(extra) if extra else ctypes.sizeof(cls)


def _c_layout(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or not (HEADER_DIR / "shred.h").is_file():
        pytest.skip("needs a C compiler and include/shred.h")
    lines = ["#include <stdio.h>", "#include <stddef.h>", '#include "shred.h"', "int main(void) {"]
    for name, cls in STRUCTS.items():
        lines.append(f'printf("{name} %zu\\n", sizeof({name}));')
        for field in _fields(cls):
            lines.append(
                f'printf("{name}.{field} %zu %zu\\n", offsetof({name}, {field}),'
                f" sizeof((({name} *)0)->{field}));"
            )
    lines += ["return 0;", "}"]
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines) + "\n")
    program = tmp_path / "layout"
    subprocess.run([compiler, "-I", str(HEADER_DIR), "-o", str(program), str(source)], check=True)
    return subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout.splitlines()


def test_structs_match_the_header(tmp_path):
    expected = _c_layout(tmp_path)
    actual = []
    for name, cls in STRUCTS.items():
        actual.append(f"{name} {_size(cls)}")
        for field in _fields(cls):
            descriptor = getattr(cls, field)
            actual.append(f"{name}.{field} {descriptor.offset} {descriptor.size}")
    assert actual == expected


def _c_values(tmp_path, names):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or not (HEADER_DIR / "shred.h").is_file():
        pytest.skip("needs a C compiler and include/shred.h")
    lines = ["#include <stdio.h>", '#include "shred.h"', "int main(void) {"]
    lines += [f'printf("%lld\\n", (long long)({name}));' for name in names]
    lines += ["return 0;", "}"]
    source = tmp_path / "values.c"
    source.write_text("\n".join(lines) + "\n")
    program = tmp_path / "values"
    subprocess.run([compiler, "-I", str(HEADER_DIR), "-o", str(program), str(source)], check=True)
    output = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    return [int(line) for line in output.split()]


def test_constants_match_the_header(tmp_path):
    import libshred

    pairs = []
    for prefix, enum_type in [
        ("SHRED_METHOD_", libshred.Method),
        ("SHRED_EVENT_", libshred.EventKind),
        ("SHRED_ENTRY_", libshred.EntryType),
        ("SHRED_REASON_", libshred.Reason),
        ("SHRED_PATTERN_", libshred.Pattern),
        ("SHRED_STORAGE_", libshred.Storage),
    ]:
        pairs += [(prefix + member.name, int(member)) for member in enum_type]
    for name in (
        "FOLLOW_TOP_LINK", "RECURSIVE", "ALLOW_HARD_LINKS", "REMOVE_OTHERS", "ZERO_PASS", "DRY_RUN",
        "KERNEL_RANDOM", "REQUIRE_IN_PLACE", "NO_JOURNAL_CHECKPOINT", "ASK_WRITE_PROTECTED",
    ):
        pairs.append((f"SHRED_FLAG_{name}", getattr(_ffi, f"FLAG_{name}")))
    if _header_paces():
        pairs.append(("SHRED_FLAG_WALK_TOTALS", _ffi.FLAG_WALK_TOTALS))
    from libshred import _api

    pairs.append(("SHRED_MAX_PASSES", _api._MAX_CUSTOM_PASSES))
    assert _c_values(tmp_path, [name for name, _ in pairs]) == [value for _, value in pairs]

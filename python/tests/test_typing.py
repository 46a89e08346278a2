# SPDX-License-Identifier: MIT
"""The package passes mypy --strict, its types follow the path (bytes in,
bytes out), and a misspelt keyword is caught by mypy on a client."""

import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[1] / "src"

SAMPLE = '''
import pathlib
import libshred

reveal_type(libshred.shred("f").path)
reveal_type(libshred.shred(b"f").path)
reveal_type(libshred.shred(pathlib.Path("f")).path)
reveal_type(libshred.Job.start(b"f").result())
reveal_type(libshred.shred_many([b"f"]))
reveal_type(libshred.shred_many([b"f"], as_completed=True))

def on_bytes(event: libshred.Event[bytes]) -> None: ...
libshred.shred(b"f", on_event=on_bytes)
libshred.shred("f", on_event=on_bytes)  # a str path gives str events

# Misspelt keywords, each caught.
coroutine = libshred.shred_async("f", dry_rn=True)
libshred.Job.start("f", kernal_random=True)
libshred.wipe_free_space("d", recursive=True)
libshred.ShredExecutor(2).submit("f", requre_in_place=True)
'''

EXPECTED = [
    'Revealed type is "builtins.str"',
    'Revealed type is "builtins.bytes"',
    'Revealed type is "builtins.str"',
    'Revealed type is "libshred._api.Outcome[builtins.bytes]"',
    'Revealed type is "builtins.list[libshred._api.Outcome[builtins.bytes]]"',
    'Revealed type is "typing.Iterator[libshred._api.Outcome[builtins.bytes]]"',
]

MISSPELT = ["dry_rn", "kernal_random", "recursive", "requre_in_place"]


def mypy(tmp_path, *arguments):
    if subprocess.run([sys.executable, "-c", "import mypy"], capture_output=True).returncode != 0:
        pytest.skip("needs mypy (Debian: mypy)")
    command = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *arguments]
    return subprocess.run(command, capture_output=True, text=True, env={"MYPYPATH": str(SOURCE)})


def test_the_package_is_clean_under_mypy_strict(tmp_path):
    result = mypy(tmp_path, str(SOURCE / "libshred"))
    assert result.returncode == 0, result.stdout + result.stderr


def test_bytes_in_gives_bytes_out(tmp_path):
    sample = tmp_path / "sample.py"
    sample.write_text(SAMPLE)
    result = mypy(tmp_path, str(sample))
    lines = [line.split(": note: ", 1)[1] for line in result.stdout.splitlines() if ": note: Revealed" in line]
    assert lines == EXPECTED
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 1 + len(MISSPELT) and "on_event" in errors[0], result.stdout
    for error, keyword in zip(errors[1:], MISSPELT):
        assert f'Unexpected keyword argument "{keyword}"' in error, result.stdout

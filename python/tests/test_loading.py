# SPDX-License-Identifier: MIT
"""Finding the library: LIBSHRED_LIBRARY, a copy shipped in the package, the
system's; and the ImportError when none fits."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import libshred

PACKAGE_DIR = Path(libshred.__file__).parent


def run_import(code, *, library=None, pythonpath=PACKAGE_DIR.parent):
    env = dict(os.environ)
    env.pop("LIBSHRED_LIBRARY", None)
    if library is not None:
        env["LIBSHRED_LIBRARY"] = str(library)
    env["PYTHONPATH"] = str(pythonpath)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_a_missing_library_says_what_was_looked_for_and_what_to_install(tmp_path):
    missing = tmp_path / "nowhere" / "libshred.so.1"
    result = run_import("import libshred", library=missing)
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: libshred:")
    assert str(missing) in last
    assert "cannot be loaded" in last
    assert "Install libshred 1.1 or later" in last


def test_a_library_without_shred_version_is_refused(tmp_path):
    result = run_import("import libshred", library="libm.so.6")
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert "has no shred_version()" in last
    assert "libm.so" in last
    assert "Install libshred 1.1 or later" in last


def test_the_named_library_is_the_one_loaded():
    named = os.environ["LIBSHRED_LIBRARY"]
    result = run_import("import libshred; print(libshred.LIBRARY_PATH)", library=named)
    assert result.returncode == 0, result.stderr
    assert os.path.realpath(result.stdout.strip()) == os.path.realpath(named)


def _package_copy_shipping(tmp_path, library):
    copy = tmp_path / "site"
    shutil.copytree(PACKAGE_DIR, copy / "libshred", ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    shutil.copy2(library, copy / "libshred" / "libshred.so.1")
    return copy


def test_a_shipped_copy_is_used_when_nothing_is_named(tmp_path):
    site = _package_copy_shipping(tmp_path, os.environ["LIBSHRED_LIBRARY"])
    result = run_import("import libshred; print(libshred.LIBRARY_PATH)", pythonpath=site)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(site / "libshred" / "libshred.so.1")


def test_the_variable_comes_before_a_shipped_copy(tmp_path):
    site = _package_copy_shipping(tmp_path, os.environ["LIBSHRED_LIBRARY"])
    missing = tmp_path / "missing.so"
    result = run_import("import libshred", library=missing, pythonpath=site)
    assert result.returncode != 0
    assert str(missing) in result.stderr

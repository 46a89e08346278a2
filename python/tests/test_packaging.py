# SPDX-License-Identifier: MIT
"""The package's version is the C library's (CMakeLists.txt's project
VERSION); the sdist holds the licence and the tests and never a binary; the
wheel holds the licence and the same version."""

import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

import libshred

PYTHON_DIR = Path(__file__).resolve().parents[1]
CMAKE_LISTS = PYTHON_DIR.parent / "CMakeLists.txt"


def cmake_version():
    if not CMAKE_LISTS.is_file():
        pytest.skip("not run from the source tree (no CMakeLists.txt beside python/)")
    text = CMAKE_LISTS.read_text()
    found = re.search(r"^project\(\S+ VERSION ([0-9.]+)", text, re.M)
    assert found, "CMakeLists.txt has no project(... VERSION ...)"
    return found.group(1)


def test_the_version_is_the_c_librarys():
    assert libshred.__version__ == cmake_version()


def test_the_licence_is_the_projects():
    assert (PYTHON_DIR / "LICENSE").read_bytes() == (PYTHON_DIR.parent / "LICENSE").read_bytes()


def _build(tmp_path, hook):
    """Runs a PEP 517 hook of setuptools in a copy of the source tree (with
    a library copied into the package, which only a wheel may take)."""
    if subprocess.run([sys.executable, "-c", "import setuptools, wheel"]).returncode != 0:
        pytest.skip("needs setuptools and wheel (Debian: python3-setuptools python3-wheel)")
    tree = tmp_path / "tree"
    shutil.copytree(PYTHON_DIR, tree / "python", ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    shutil.copy2(CMAKE_LISTS, tree / "CMakeLists.txt")
    shutil.copy2(libshred.LIBRARY_PATH, tree / "python" / "src" / "libshred" / "libshred.so.1")
    out = tmp_path / "out"
    out.mkdir()
    code = f"import setuptools.build_meta as b; print(b.{hook}({str(out)!r}))"
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=tree / "python", capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    return out / result.stdout.strip().splitlines()[-1]


def test_the_sdist_holds_the_licence_and_tests_and_no_binary(tmp_path):
    version = cmake_version()
    sdist = _build(tmp_path, "build_sdist")
    with tarfile.open(sdist) as archive:
        names = [name.split("/", 1)[1] for name in archive.getnames() if "/" in name]
        pkg_info = archive.extractfile(f"libshred-{version}/PKG-INFO").read().decode()
    assert sdist.name == f"libshred-{version}.tar.gz"
    assert "LICENSE" in names
    assert "tests/test_packaging.py" in names and "tests/conftest.py" in names
    assert not [name for name in names if ".so" in name or name.endswith(".pyc")]
    assert f"\nVersion: {version}\n" in pkg_info


def test_the_wheel_holds_the_licence_and_the_version(tmp_path):
    version = cmake_version()
    wheel = _build(tmp_path, "build_wheel")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        metadata = archive.read(f"libshred-{version}.dist-info/METADATA").decode()
        built = archive.read("libshred/_built_version.py").decode()
    assert f"libshred-{version}.dist-info/LICENSE" in names
    assert f"\nVersion: {version}\n" in metadata
    assert f"VERSION = {version!r}" in built
    assert "libshred/libshred.so.1" in names  # shipped, so tagged for the platform
    assert not wheel.name.endswith("-any.whl")


def test_importing_on_another_platform_says_linux_is_needed(tmp_path):
    code = "import sys; sys.platform = 'darwin'; import libshred"
    result = subprocess.run(
        [sys.executable, "-c", code],
        env={"PYTHONPATH": str(PYTHON_DIR / "src"), "PATH": "/usr/bin:/bin"},
        capture_output=True, text=True,
    )
    assert result.returncode != 0
    assert "ImportError: libshred needs Linux" in result.stderr


def test_the_metadata_states_what_the_system_must_have(tmp_path):
    wheel = _build(tmp_path, "build_wheel")
    with zipfile.ZipFile(wheel) as archive:
        metadata = archive.read(f"libshred-{cmake_version()}.dist-info/METADATA").decode()
    for field in ("Author: ", "Maintainer-email: ", "Requires-Python: >=3.9",
                  "Classifier: Development Status :: ", "Classifier: Programming Language :: Python :: 3.11"):
        assert f"\n{field}" in metadata, field
    for library in ("libcrypto 3", "liburing 2", "libblkid 1", "libshred1"):
        assert library in metadata  # the README is the long description
    assert "needs no installed library" not in metadata

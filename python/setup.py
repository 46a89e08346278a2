# SPDX-License-Identifier: MIT
"""The package's layout, its version, and a platform-specific wheel when
libshred.so.1 was copied into the package (src/libshred/libshred.so.1);
the rest of the metadata is in pyproject.toml.

The version is the C library's: project(... VERSION x.y.z) in the
CMakeLists.txt beside this directory, or, building from an sdist, the
version its PKG-INFO recorded. The build writes it into the package as
libshred/_built_version.py."""

import importlib.util
import os
import re

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
SHIPS_LIBRARY = os.path.isfile(os.path.join(HERE, "src", "libshred", "libshred.so.1"))


def _version_module():
    """libshred/_version.py, loaded alone (importing the package would load
    the library)."""
    found = importlib.util.spec_from_file_location(
        "_libshred_version", os.path.join(HERE, "src", "libshred", "_version.py")
    )
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def package_version():
    from pathlib import Path

    cmake_lists = Path(HERE).parent / "CMakeLists.txt"
    if cmake_lists.is_file():
        found = _version_module().cmake_version(cmake_lists)
        if found is None:
            raise SystemExit(f"setup.py: no project(... VERSION x.y.z) in {cmake_lists}")
        return found
    pkg_info = Path(HERE) / "PKG-INFO"
    if pkg_info.is_file():
        found = re.search(r"^Version: (\S+)$", pkg_info.read_text(encoding="utf-8"), re.M)
        if found:
            return found.group(1)
    raise SystemExit(f"setup.py: neither {cmake_lists} nor an sdist's PKG-INFO gives the version")


VERSION = package_version()


class BuildPy(build_py):
    """Writes the version into the built package."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "libshred", "_built_version.py")
        with open(target, "w", encoding="utf-8") as out:
            out.write("# SPDX-License-Identifier: MIT\n# Written by setup.py.\n")
            out.write(f"VERSION = {VERSION!r}\n")


class LibraryDistribution(Distribution):
    """With the library inside, the package is binary: it goes to platlib."""

    def has_ext_modules(self):
        return SHIPS_LIBRARY


cmdclass = {"build_py": BuildPy}
try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building an sdist only, or no wheel package
    bdist_wheel = None

if bdist_wheel is not None:

    class BdistWheel(bdist_wheel):
        """py3-none-any without the library; py3-none-<platform> with it:
        the shipped .so runs on its own platform only, under any Python 3."""

        def get_tag(self):
            python, abi, platform = super().get_tag()
            if SHIPS_LIBRARY:
                return "py3", "none", platform
            return python, abi, platform

    cmdclass["bdist_wheel"] = BdistWheel

setup(
    version=VERSION,
    package_dir={"": "src"},
    packages=["libshred"],
    # py.typed always; libshred.so.1 only when it was copied in.
    package_data={"libshred": ["py.typed", "libshred.so.1"]},
    include_package_data=False,
    zip_safe=False,
    distclass=LibraryDistribution,
    cmdclass=cmdclass,
)

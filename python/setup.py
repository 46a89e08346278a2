# SPDX-License-Identifier: MIT
"""The package's layout, and a platform-specific wheel when libshred.so.1
was copied into the package (src/libshred/libshred.so.1); the metadata is
in pyproject.toml."""

import os

from setuptools import Distribution, setup

HERE = os.path.dirname(os.path.abspath(__file__))
SHIPS_LIBRARY = os.path.isfile(os.path.join(HERE, "src", "libshred", "libshred.so.1"))


class LibraryDistribution(Distribution):
    """With the library inside, the package is binary: it goes to platlib."""

    def has_ext_modules(self):
        return SHIPS_LIBRARY


cmdclass = {}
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
    package_dir={"": "src"},
    packages=["libshred"],
    # py.typed always; libshred.so.1 only when it was copied in.
    package_data={"libshred": ["py.typed", "libshred.so.1"]},
    include_package_data=False,
    zip_safe=False,
    distclass=LibraryDistribution,
    cmdclass=cmdclass,
)

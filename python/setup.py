"""Marks the wheel as platform-specific when libshred.so.1 was copied into
the package (src/libshred/libshred.so.1); everything else is in
pyproject.toml."""

import os

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
SHIPS_LIBRARY = os.path.isfile(os.path.join(HERE, "src", "libshred", "libshred.so.1"))

cmdclass = {}
try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building an sdist only, or no wheel package
    bdist_wheel = None

if bdist_wheel is not None:

    class BdistWheel(bdist_wheel):
        """py3-none-any without the library; py3-none-<platform> with it,
        since the shipped .so runs only on its own platform."""

        def finalize_options(self):
            super().finalize_options()
            if SHIPS_LIBRARY:
                self.root_is_pure = False

        def get_tag(self):
            python, abi, platform = super().get_tag()
            if SHIPS_LIBRARY:
                return "py3", "none", platform
            return python, abi, platform

    cmdclass["bdist_wheel"] = BdistWheel

setup(cmdclass=cmdclass)

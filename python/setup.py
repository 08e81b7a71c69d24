"""Builds the extension quantile._quantile from the library's sources.

What is compiled, and the version, are read from the CMake build, their one
home: the version from project() and the library's sources and private
flags from add_library(quantile ...) and target_compile_options(quantile
PRIVATE ...) in the top CMakeLists.txt, the module's sources from
QUANTILE_PYTHON_SOURCES in python/CMakeLists.txt. The library's sources get
the library's flags (-ffp-contract=off -fno-trapping-math: its results are
defined bit for bit), the module's sources the module's, and both the
options of CMake's Release build (-O3 -DNDEBUG, GNU C++20, its warnings).
So the package answers exactly as the CMake-built module and library do.

It builds from a checkout of the repository (the library lives beside
python/), e.g. ``pip install --no-build-isolation ./python``; see
pyproject.toml. QUANTILE_BUILD_JOBS sets how many files compile at once
(default: the cores, at most 8).
"""

import os
import pathlib
import re

from pybind11 import get_include
from pybind11.setup_helpers import ParallelCompile
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
TOP_CMAKE = ROOT / "CMakeLists.txt"
PYTHON_CMAKE = HERE / "CMakeLists.txt"

# What CMake's Release build passes to every file of the project's targets:
# CMAKE_CXX_FLAGS_RELEASE, cxx_std_20 (with CMake's default GNU extensions)
# and quantile_warnings(). -g0 undoes the -g of Python's own CFLAGS.
RELEASE_FLAGS = ["-std=gnu++20", "-O3", "-DNDEBUG", "-g0", "-Wall", "-Wextra", "-Wpedantic"]
# What pybind11_add_module adds for the module's own files.
MODULE_FLAGS = ["-fvisibility=hidden"]


def cmake_text(path: pathlib.Path) -> str:
    if not path.is_file():
        raise SystemExit(
            f"{path} not found: the package builds from a checkout of the quantile repository, "
            "whose python/ folder sits beside the library's CMakeLists.txt and quantile/ sources"
        )
    # Without comments, which could hold any text.
    return re.sub(r"#[^\n]*", "", path.read_text())


def cmake_arguments(text: str, pattern: str, what: str) -> list[str]:
    """The arguments after the words `pattern` matches in the first call
    that matches, e.g. pattern r"add_library\\(\\s*quantile\\s"."""
    match = re.search(pattern + r"([^)]*)\)", text)
    if not match:
        raise SystemExit(f"cannot read {what} from CMakeLists.txt")
    return match.group(1).split()


TOP = cmake_text(TOP_CMAKE)
VERSION = cmake_arguments(TOP, r"\bproject\(\s*quantile\s[^)]*?\bVERSION\s+", "the version")[0]
LIBRARY_SOURCES = [
    str(ROOT / s) for s in cmake_arguments(TOP, r"\badd_library\(\s*quantile\s", "the sources")
]
LIBRARY_FLAGS = cmake_arguments(
    TOP, r"\btarget_compile_options\(\s*quantile\s+PRIVATE\s", "the library's flags"
)
# Relative to python/, where setuptools runs.
MODULE_SOURCES = cmake_arguments(
    cmake_text(PYTHON_CMAKE), r"\bset\(\s*QUANTILE_PYTHON_SOURCES\s", "the module's sources"
)
HEADERS = sorted(str(p) for p in [*ROOT.glob("quantile/**/*.h"), *HERE.glob("src/*.h")])


class BuildExt(build_ext):
    """Compiles the library's sources with the library's flags, then lets
    setuptools compile the module's sources and link all of them into it."""

    def build_extension(self, ext):
        ext.extra_objects = self.compiler.compile(
            LIBRARY_SOURCES,
            output_dir=self.build_temp,
            include_dirs=[str(ROOT)],
            extra_postargs=RELEASE_FLAGS + LIBRARY_FLAGS,
            depends=HEADERS,
        )
        super().build_extension(ext)


ParallelCompile("QUANTILE_BUILD_JOBS", default=min(8, os.cpu_count() or 1)).install()

setup(
    version=VERSION,
    packages=["quantile"],
    package_data={"quantile": ["py.typed", "_quantile.pyi"]},
    ext_modules=[
        Extension(
            "quantile._quantile",
            sources=MODULE_SOURCES,
            include_dirs=[str(ROOT), get_include()],
            define_macros=[("QUANTILE_VERSION", f'"{VERSION}"')],
            extra_compile_args=RELEASE_FLAGS + MODULE_FLAGS,
            depends=LIBRARY_SOURCES + HEADERS,
            language="c++",
        )
    ],
    cmdclass={"build_ext": BuildExt},
)

"""Shared fixtures: the module under test and the library's reference program.

Run with Debian's interpreter and the build tree on PYTHONPATH, e.g.
``PYTHONPATH=build/python /usr/bin/python3 -m pytest python/tests``, or with
a venv's interpreter the package is installed into (``pip install
./python``) and QUANTILE_REFERENCE naming a build's reference program.
"""

import os
import pathlib

import pytest

try:
    import quantile
except ImportError as e:  # a clear message instead of every test failing alike
    raise pytest.UsageError(
        f"cannot import quantile ({e}): build with -DQUANTILE_BUILD_PYTHON=ON and set "
        "PYTHONPATH to the build's python/ folder, or pip install ./python"
    ) from None


def pytest_report_header():
    return f"quantile {quantile.__version__} from {os.path.dirname(quantile.__file__)}"


@pytest.fixture(scope="session")
def reference_program() -> str:
    """The path of quantile_python_reference (python/tests/reference_main.cc),
    from QUANTILE_REFERENCE or beside the package in the build tree."""
    path = os.environ.get("QUANTILE_REFERENCE")
    if not path:
        path = str(pathlib.Path(quantile.__file__).parent.parent / "quantile_python_reference")
    if not os.access(path, os.X_OK):
        pytest.fail(f"reference program not found at {path}: set QUANTILE_REFERENCE")
    return path

"""The package's version and, when pip installed it, its metadata."""

import importlib.metadata
import pathlib
import re

import pytest

import quantile

TOP_CMAKE = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"


def test_version_is_the_projects():
    version = re.search(r"\bproject\(\s*quantile\s+VERSION\s+(\S+)", TOP_CMAKE.read_text())[1]
    assert quantile.__version__ == quantile._quantile.__version__ == version


def test_installed_metadata_describes_the_imported_package():
    try:
        dist = importlib.metadata.distribution("quantile")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("quantile is imported from a build tree, not installed by pip")
    init = pathlib.Path(dist.locate_file("quantile/__init__.py")).resolve()
    if init != pathlib.Path(quantile.__file__).resolve():
        pytest.skip(f"the installed quantile ({init}) is not the one imported")
    assert dist.version == quantile.__version__
    files = {str(f) for f in dist.files}
    assert {"quantile/__init__.py", "quantile/dask.py", "quantile/_quantile.pyi",
            "quantile/py.typed"} <= files
    assert any(re.fullmatch(r"quantile/_quantile\..*\.so", f) for f in files)
    assert [r for r in dist.requires if "extra ==" not in r] == ["numpy (>=1.20)"]

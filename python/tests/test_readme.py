"""The README's Python example runs as printed (its one python block)."""

import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_python_example_runs():
    text = README.read_text()
    section = text[text.index("\n## Python\n"):]
    section = section[: section.index("\n## ", 1)]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    assert len(blocks) == 1
    out = subprocess.run(
        # The interpreter running the tests: Debian's, or a venv's made from it.
        [sys.executable, "-c", blocks[0]], capture_output=True, text=True, timeout=300,
        env=dict(os.environ), cwd="/",  # not the repository, whose quantile/ folder holds C++ headers
    )
    assert out.returncode == 0, out.stderr

"""The README's examples, run exactly as written, must show models that learn."""
import contextlib
import io
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def run_blocks(count):
    """Runs the README's first `count` ```python blocks in one namespace; returns their output."""
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)[:count]
    namespace = {}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for code in blocks:
            exec(compile(code, str(README), "exec"), namespace)
    return out.getvalue()


def test_readme_example_beats_the_majority_class():
    printed = run_blocks(1)
    assert "rounds kept: 100" in printed
    rows = re.findall(r"accuracy ([0-9.]+) \(majority class ([0-9.]+)\)", printed)
    assert len(rows) == 3
    for accuracy, majority in rows:
        assert float(accuracy) > float(majority) + 0.2


def test_readme_regressor_on_a_data_frame_explains_most_of_the_variance():
    pytest.importorskip("pandas")
    printed = run_blocks(2)
    scores = re.findall(r"regression: R² (-?[0-9.]+)", printed)
    assert len(scores) == 1
    assert float(scores[0]) > 0.8

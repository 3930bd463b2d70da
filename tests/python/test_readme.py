"""The README's example, run exactly as written, must show models that learn."""
import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_example_beats_the_majority_class():
    text = README.read_text()
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, str(README), "exec"), {})
    printed = out.getvalue()
    assert "rounds kept: 100" in printed
    rows = re.findall(r"accuracy ([0-9.]+) \(majority class ([0-9.]+)\)", printed)
    assert len(rows) == 3
    for accuracy, majority in rows:
        assert float(accuracy) > float(majority) + 0.2

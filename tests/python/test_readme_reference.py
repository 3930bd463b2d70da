"""The README is the module's only reference (the module keeps no docstrings): its argument
tables must name exactly the keywords each function accepts, and its examples must run and show
what they say."""
import ast
import contextlib
import importlib.util
import inspect
import io
import pathlib
import re

import pytest

import wendlemoor

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"

# What the reference must cover at the least; it may document more.
REQUIRED = {
    "train", "Table", "Model.predict", "Model.predict_proba", "OptimizedModel.predict",
    "OptimizedModel.predict_proba", "Model.optimize_inference",
    "OptimizedModel.deserialize_compiled", "Model.to_dataframe", "OptimizedModel.to_dataframe",
}


def section(text, heading):
    """The body of a '### heading' section, up to the next heading of that level or above."""
    match = re.search(rf"^### {re.escape(heading)}\n(.*?)(?=^#{{1,3}} )", text, re.M | re.S)
    assert match, f"README has no section '### {heading}'"
    return match.group(1)


def reference_entries():
    """(function names of a '####' heading, [(argument, default cell), ...]) per heading; none
    without a reference (the coverage test then fails, rather than the collection)."""
    text = README.read_text()
    if not re.search(r"^### Reference\n", text, re.M):
        return []
    body = section(text, "Reference")
    entries = []
    for block in re.split(r"^#### ", body, flags=re.M)[1:]:
        heading, _, rest = block.partition("\n")
        names = re.findall(r"`([\w.]+)`", heading)
        rows = re.findall(r"^\| `(\w+)` \| ([^|]*) \|", rest, re.M)
        entries.append((names, [(name, default.strip()) for name, default in rows]))
    return entries


def resolve(dotted):
    obj = wendlemoor
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


def keyword_parameters(obj):
    """The parameters a caller may name, from the text signature ($self and $cls left out)."""
    assert obj.__text_signature__, f"{obj!r} has no text signature"
    return [p for p in inspect.signature(obj).parameters.values()
            if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]


def test_reference_covers_the_functions_users_pass_options_to():
    documented = {name for names, _ in reference_entries() for name in names}
    assert REQUIRED <= documented, f"missing from the reference: {sorted(REQUIRED - documented)}"


@pytest.mark.parametrize("names,rows", reference_entries(),
                         ids=lambda v: ",".join(v) if v and isinstance(v[0], str) else None)
def test_reference_table_lists_each_keyword_in_signature_order_with_its_default(names, rows):
    assert names, "a reference heading must name its functions in backticks"
    assert rows, f"{names}: no argument rows ('| `name` | default | ... |')"
    for name in names:
        parameters = keyword_parameters(resolve(name))
        assert [row for row, _ in rows] == [p.name for p in parameters], name
        for (row, default), parameter in zip(rows, parameters):
            if parameter.default is inspect.Parameter.empty:
                assert default == "required", f"{name}({row}): no default in the signature"
            else:
                literal = re.fullmatch(r"`([^`]+)`", default)
                assert literal, f"{name}({row}): the default cell must be one literal in backticks"
                assert ast.literal_eval(literal.group(1)) == parameter.default, f"{name}({row})"


def test_tree_query_signatures_are_those_of_both_classes():
    body = section(README.read_text(), "Tree queries and node tables")
    written = dict(re.findall(r"`(tree_\w+|to_dataframe)\(([^)`]*)\)`", body))
    assert {"tree_structure", "tree_node", "tree_level", "tree_leaf", "tree_prediction_stats",
            "to_dataframe"} <= set(written)
    for method, arguments in written.items():
        for cls in (wendlemoor.Model, wendlemoor.OptimizedModel):
            signature = getattr(cls, method).__text_signature__
            assert signature == f"($self, {arguments})", f"{cls.__name__}.{method}"


def test_every_method_that_takes_arguments_is_documented():
    """A new argument or method shows up here until the README describes it."""
    documented = {name for names, _ in reference_entries() for name in names}
    tree_queries = set(re.findall(r"`(tree_\w+|to_dataframe)\(",
                                  section(README.read_text(), "Tree queries and node tables")))
    for cls in (wendlemoor.Model, wendlemoor.OptimizedModel):
        for method, member in vars(cls).items():
            if method.startswith("_") or not callable(getattr(cls, method)):
                continue
            if keyword_parameters(getattr(cls, method)):
                assert f"{cls.__name__}.{method}" in documented or method in tree_queries, \
                    f"{cls.__name__}.{method}"


def test_node_table_columns_are_listed_in_their_order():
    if not any(importlib.util.find_spec(m) for m in ("polars", "pyarrow")):
        pytest.skip("to_dataframe needs polars or pyarrow")
    body = section(README.read_text(), "Tree queries and node tables")
    listed = re.search(r"with 24 columns: (.*?)\. ", body, re.S).group(1)
    columns = [c.strip() for c in listed.replace("\n", " ").split(",")]
    x = [[0.0, 1.5], [1.0, 2.5], [2.0, 0.5], [3.0, 3.5]]
    frame = wendlemoor.train(x, [0.0, 1.0, 0.0, 1.0], canaries=0).to_dataframe()
    assert list(frame.column_names if hasattr(frame, "column_names") else frame.columns) == columns


def python_blocks(text):
    return re.findall(r"```python\n(.*?)```", text, re.S)


def test_every_example_runs_in_order_and_shows_the_values_it_states():
    """Each ```python block runs after the ones above it; `expr  # -> value` must show value."""
    if not any(importlib.util.find_spec(m) for m in ("polars", "pyarrow")):
        pytest.skip("the tree-query example needs polars or pyarrow")
    namespace = {}
    stated = 0
    with contextlib.redirect_stdout(io.StringIO()):
        for block in python_blocks(README.read_text()):
            pending = []
            for line in block.splitlines():
                code, marker, expected = line.partition("# -> ")
                if not marker:
                    pending.append(line)
                    continue
                exec(compile("\n".join(pending), str(README), "exec"), namespace)
                pending = []
                shown = repr(eval(compile(code.strip(), str(README), "eval"), namespace))
                assert shown == expected.strip(), f"{code.strip()} shows {shown}"
                stated += 1
            exec(compile("\n".join(pending), str(README), "exec"), namespace)
    assert stated >= 5, "the README's stated values are no longer marked '# -> value'"


def heading_anchors(markdown):
    """The anchors GitHub gives a page's headings: lower case, every character but letters,
    digits, hyphens, underscores and spaces dropped, spaces made hyphens."""
    prose = re.sub(r"^```.*?^```", "", markdown, flags=re.M | re.S)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"^#{1,6} (.+)$", prose, re.M)}


@pytest.mark.parametrize("page", [README, *sorted((ROOT / "docs").glob("*.md"))],
                         ids=lambda page: str(page.relative_to(ROOT)))
def test_links_between_pages_reach_a_file_and_heading_that_exist(page):
    """The README sends the mechanism and its figures to docs/; a renamed page or heading must
    not leave a link to nothing."""
    text = page.read_text()
    links = re.findall(r"\]\(([^)\s]+)\)", re.sub(r"^```.*?^```", "", text, flags=re.M | re.S))
    assert links or page != README
    for link in links:
        if re.match(r"[a-z]+:", link):
            continue
        path, _, anchor = link.partition("#")
        target = (page.parent / path).resolve() if path else page
        assert target.exists(), f"{page.name}: {link} names no file"
        if anchor:
            assert anchor in heading_anchors(target.read_text()), f"{page.name}: {link} names no heading"

"""Tree queries (tree_count, tree_structure, tree_node, tree_level, tree_leaf,
tree_prediction_stats) and node tables (to_dataframe) of Model and OptimizedModel.

Answers are checked against the model's own IR document, against a small Python reference of
the structure and statistics rules, and between the two classes; node tables row by row
against the tree queries."""
import json
import math
import sys
from decimal import Decimal

import numpy as np
import polars as pl
import pytest

import wendlemoor

try:
    import pyarrow as pa
except ImportError:  # Only the tables that to_dataframe makes without polars need it.
    pa = None
needs_pyarrow = pytest.mark.skipif(pa is None, reason="pyarrow is not installed")

RNG = np.random.default_rng(11)
N = 300
X = np.column_stack([
    np.round(RNG.random(N) * 10.0, 2),
    np.round(RNG.normal(size=N), 3),
    RNG.integers(0, 12, N).astype(np.float64),
    (RNG.random(N) < 0.4).astype(np.float64),  # binary feature
])
Y_THREE = np.digitize(X[:, 0] + 2.0 * X[:, 3], [3.5, 7.0]).astype(np.int64)
Y_BINARY = (X[:, 0] + 3.0 * X[:, 1] > 5.0).astype(np.int64)
Y_REG = 2.0 * X[:, 0] - X[:, 2] + 3.0 * X[:, 3] + RNG.normal(size=N) * 0.1
LABELS = np.array(["low", "mid", "high"])
Y_STR = LABELS[Y_THREE]
Y_STR_BINARY = np.array(["no", "yes"])[Y_BINARY]

CLASSIFIER_TYPES = ["id3", "c45", "cart", "randomized", "oblivious"]
REGRESSOR_TYPES = ["cart", "randomized", "oblivious"]


def _cases():
    cases = []
    for tree_type in CLASSIFIER_TYPES:
        cases.append((f"dt-cls-{tree_type}", Y_THREE, dict(algorithm="dt", tree_type=tree_type, max_depth=4)))
        cases.append((f"dt-cls-{tree_type}-str", Y_STR, dict(algorithm="dt", tree_type=tree_type, max_depth=3)))
    for tree_type in REGRESSOR_TYPES:
        cases.append((f"dt-reg-{tree_type}", Y_REG, dict(algorithm="dt", tree_type=tree_type, max_depth=4)))
    cases.append(("rf-cls", Y_THREE, dict(algorithm="rf", n_trees=4, max_depth=3, seed=2)))
    cases.append(("rf-cls-id3-str", Y_STR, dict(algorithm="rf", tree_type="id3", n_trees=3, max_depth=2, seed=2)))
    cases.append(("rf-cls-oblivious-str", Y_STR, dict(algorithm="rf", tree_type="oblivious", n_trees=3, max_depth=3)))
    cases.append(("rf-reg-randomized", Y_REG, dict(algorithm="rf", tree_type="randomized", n_trees=3, max_depth=3)))
    for tree_type in REGRESSOR_TYPES:
        cases.append((f"gbm-cls-{tree_type}", Y_BINARY, dict(algorithm="gbm", tree_type=tree_type, n_trees=4, max_depth=3)))
        cases.append((f"gbm-reg-{tree_type}", Y_REG, dict(algorithm="gbm", tree_type=tree_type, n_trees=4, max_depth=3)))
    cases.append(("gbm-cls-str", Y_STR_BINARY, dict(algorithm="gbm", n_trees=3, max_depth=2)))
    return cases


CASES = _cases()
NAMES = [c[0] for c in CASES]
_MODELS = {}


def model_for(name):
    if name not in _MODELS:
        _, y, kwargs = next(c for c in CASES if c[0] == name)
        # Without canaries, so that boosting keeps its rounds.
        _MODELS[name] = wendlemoor.train(X, y, canaries=0, **kwargs)
    return _MODELS[name]


def ordered(value):
    """A dict compared with its key order (json.dumps keeps the order of the keys)."""
    return json.dumps(value)


def gather(query):
    """Calls query(0), query(1), ... until it raises; returns the answers and the error."""
    answers = []
    while True:
        try:
            answers.append(query(len(answers)))
        except ValueError as error:
            return answers, str(error)


def all_answers(model):
    out = {"tree_count": model.tree_count}
    for t in range(model.tree_count):
        out[t] = {
            "structure": model.tree_structure(t),
            "stats": model.tree_prediction_stats(tree_index=t),
            "nodes": gather(lambda k: model.tree_node(k, t)),
            "levels": gather(lambda j: model.tree_level(j, tree_index=t)),
            "leaves": gather(lambda k: model.tree_leaf(leaf_index=k, tree_index=t)),
        }
    return out


# ---------------------------------------------------------------------------------------------
# A Python reference of the structure and statistics rules, from the IR document


def value_text(v):
    """A float's message text: shortest round-trip digits, never an exponent, no ".0"."""
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    text = format(Decimal(repr(v)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def payload_value(leaf):
    return leaf["value"] if leaf["prediction_kind"] == "regression_value" else leaf["class_value"]


def reference_structure(tree):
    if tree["representation"] == "oblivious_levels":
        d, n_leaves = tree["depth"], len(tree["leaves"])
        return {"representation": "oblivious_levels", "node_count": n_leaves + 2**d - 1,
                "internal_node_count": 2**d - 1, "leaf_count": n_leaves, "actual_depth": d,
                "shortest_path": d, "longest_path": d, "average_path": float(d)}
    nodes = {n["node_id"]: n for n in tree["nodes"]}
    depths = []

    def walk(node_id):
        node = nodes[node_id]
        if node["kind"] == "leaf":
            depths.append(node["depth"])
        elif node["kind"] == "binary_branch":
            walk(node["children"]["left"])
            walk(node["children"]["right"])
        else:
            depths.append(node["depth"] + 1)
            for branch in node["branches"]:
                walk(branch["child"])

    walk(tree["root_node_id"])
    internal = sum(1 for n in tree["nodes"] if n["kind"] != "leaf")
    return {"representation": "node_tree", "node_count": internal + len(depths), "internal_node_count": internal,
            "leaf_count": len(depths), "actual_depth": max(depths), "shortest_path": min(depths),
            "longest_path": max(depths), "average_path": sum(depths) / len(depths)}


def left_to_right_sum(values):
    """Plain float additions in order, as the module adds: the builtin sum compensates its
    rounding since Python 3.12 and can differ in the last digits."""
    total = -0.0
    for v in values:
        total += v
    return total


def reference_stats(tree):
    if tree["representation"] == "oblivious_levels":
        values = [payload_value(leaf["leaf"]) for leaf in tree["leaves"]]
    else:
        values = []
        for node in tree["nodes"]:
            if node["kind"] == "leaf":
                values.append(payload_value(node["leaf"]))
            elif node["kind"] == "multiway_branch":
                values.append(payload_value(node["unmatched_leaf"]))
    n = len(values)
    mean = left_to_right_sum(values) / n
    counts = {}
    for v in values:
        counts[value_text(v)] = counts.get(value_text(v), 0) + 1
    keys = sorted(counts, key=lambda k: k.encode())
    return {"count": n, "unique_count": len(keys), "min": min(values), "max": max(values), "mean": mean,
            "std_dev": math.sqrt(left_to_right_sum([(v - mean) ** 2 for v in values]) / n),
            "histogram": [{"prediction": float(k), "count": counts[k]} for k in keys]}


# ---------------------------------------------------------------------------------------------
# Both classes, every model kind


@pytest.mark.parametrize("name", NAMES)
def test_both_classes_answer_identically(name):
    model = model_for(name)
    optimized = model.optimize_inference(physical_cores=2)
    answers = all_answers(model)
    assert ordered(all_answers(optimized)) == ordered(answers)
    assert model.to_dataframe().equals(optimized.to_dataframe())
    # Every query gathered everything and stopped at the error of its kind.
    for t in range(model.tree_count):
        nodes, node_error = answers[t]["nodes"]
        levels, level_error = answers[t]["levels"]
        leaves, leaf_error = answers[t]["leaves"]
        if answers[t]["structure"]["representation"] == "node_tree":
            assert node_error == f"Node index {len(nodes)} is out of bounds for tree with {len(nodes)} nodes."
            assert level_error == "This tree uses node-tree representation; inspect nodes instead."
        else:
            assert node_error == "This tree uses oblivious-level representation; inspect levels or leaves instead."
            assert level_error == f"Level index {len(levels)} is out of bounds for tree with {len(levels)} levels."
        assert leaf_error == f"Leaf index {len(leaves)} is out of bounds for tree with {len(leaves)} leaves."


@pytest.mark.parametrize("name", [n for n in NAMES if not n.endswith("-str")])
def test_answers_are_the_records_of_the_ir_document(name):
    model = model_for(name)
    trees = json.loads(model.to_ir_json())["model"]["trees"]
    assert model.tree_count == len(trees)
    for t, tree in enumerate(trees):
        assert model.tree_structure(t) == reference_structure(tree)
        assert ordered(model.tree_prediction_stats(t)) == ordered(reference_stats(tree))
        if tree["representation"] == "node_tree":
            for k, node in enumerate(tree["nodes"]):
                assert ordered(model.tree_node(k, t)) == ordered(node)
            leaves = [n for n in tree["nodes"] if n["kind"] == "leaf"]
            for k, node in enumerate(leaves):
                assert ordered(model.tree_leaf(k, t)) == ordered(
                    {"leaf_index": node["node_id"], "leaf": node["leaf"], "stats": node["stats"]})
        else:
            for j, level in enumerate(tree["levels"]):
                assert ordered(model.tree_level(j, t)) == ordered(level)
            for k, leaf in enumerate(tree["leaves"]):
                assert ordered(model.tree_leaf(k, t)) == ordered(leaf)


def test_record_keys_and_values():
    model = model_for("dt-cls-cart")
    assert list(model.tree_structure()) == ["representation", "node_count", "internal_node_count", "leaf_count",
                                            "actual_depth", "shortest_path", "longest_path", "average_path"]
    assert isinstance(model.tree_structure()["average_path"], float)
    stats = model.tree_prediction_stats()
    assert list(stats) == ["count", "unique_count", "min", "max", "mean", "std_dev", "histogram"]
    assert all(list(b) == ["prediction", "count"] for b in stats["histogram"])
    nodes, _ = gather(model.tree_node)
    leaf = next(n for n in nodes if n["kind"] == "leaf")
    assert list(leaf) == ["kind", "node_id", "depth", "leaf", "stats"]
    assert list(leaf["leaf"]) == ["prediction_kind", "class_index", "class_value"]
    assert list(leaf["stats"]) == ["sample_count", "class_counts"]  # no impurity on a leaf
    split = next(n for n in nodes if n["kind"] == "binary_branch")
    assert list(split) == ["kind", "node_id", "depth", "split", "children", "stats"]
    assert split["split"]["split_type"] in ("numeric_bin_threshold", "boolean_test")
    # A whole class value comes back as a float; two calls give equal, distinct dicts.
    assert isinstance(leaf["leaf"]["class_value"], float)
    assert model.tree_node(0) == model.tree_node(0) and model.tree_node(0) is not model.tree_node(0)
    regression = model_for("dt-reg-cart")
    value = next(n for n in gather(regression.tree_node)[0] if n["kind"] == "leaf")["leaf"]["value"]
    assert isinstance(value, float)
    level = model_for("dt-cls-oblivious").tree_level(0)
    assert list(level) == ["level", "split", "stats"]
    assert list(model_for("dt-cls-oblivious").tree_leaf(0)) == ["leaf_index", "leaf", "stats"]
    multiway = next(n for n in gather(model_for("dt-cls-id3").tree_node)[0] if n["kind"] == "multiway_branch")
    assert list(multiway) == ["kind", "node_id", "depth", "split", "branches", "unmatched_leaf", "stats"]
    assert list(multiway["split"]) == ["split_type", "feature_index", "feature_name", "comparison_dtype"]


# ---------------------------------------------------------------------------------------------
# Arguments and errors


@pytest.fixture(params=["Model", "OptimizedModel"])
def single_tree(request):
    model = model_for("dt-cls-cart")
    return model if request.param == "Model" else model.optimize_inference(physical_cores=1)


def test_text_signatures():
    for cls in (wendlemoor.Model, wendlemoor.OptimizedModel):
        assert cls.tree_structure.__text_signature__ == "($self, tree_index=0)"
        assert cls.tree_node.__text_signature__ == "($self, node_index, tree_index=0)"
        assert cls.tree_level.__text_signature__ == "($self, level_index, tree_index=0)"
        assert cls.tree_leaf.__text_signature__ == "($self, leaf_index, tree_index=0)"
        assert cls.tree_prediction_stats.__text_signature__ == "($self, tree_index=0)"
        assert cls.to_dataframe.__text_signature__ == "($self, tree_index=None)"


ERROR_CASES = [
    # (call, exception type, text or a part of it)
    (lambda m: m.tree_structure(tree_index=1), ValueError, "Tree index 1 is out of bounds for model with 1 trees."),
    (lambda m: m.tree_prediction_stats(1), ValueError, "Tree index 1 is out of bounds for model with 1 trees."),
    (lambda m: m.tree_node(0, 5), ValueError, "Tree index 5 is out of bounds for model with 1 trees."),
    (lambda m: m.tree_level(0, 1), ValueError, "Tree index 1 is out of bounds for model with 1 trees."),
    (lambda m: m.tree_leaf(0, tree_index=1), ValueError, "Tree index 1 is out of bounds for model with 1 trees."),
    (lambda m: m.to_dataframe(tree_index=1), ValueError, "Tree index 1 is out of bounds for model with 1 trees."),
    (lambda m: m.tree_level(0), ValueError, "This tree uses node-tree representation; inspect nodes instead."),
    (lambda m: m.tree_node(10**6), ValueError, "Node index 1000000 is out of bounds for tree with "),
    (lambda m: m.tree_leaf(10**6), ValueError, "Leaf index 1000000 is out of bounds for tree with "),
    (lambda m: m.tree_node(-1), OverflowError, ""),
    (lambda m: m.tree_node(2**64), OverflowError, ""),
    (lambda m: m.tree_structure(tree_index=-1), OverflowError, ""),
    (lambda m: m.to_dataframe(tree_index=-1), OverflowError, ""),
    (lambda m: m.tree_node(1.5), TypeError, "argument 'node_index'"),
    (lambda m: m.tree_level("0"), TypeError, "argument 'level_index'"),
    (lambda m: m.tree_leaf(None), TypeError, "argument 'leaf_index'"),
    (lambda m: m.tree_structure(tree_index=None), TypeError, "argument 'tree_index'"),
    (lambda m: m.tree_prediction_stats(1.0), TypeError, "argument 'tree_index'"),
    (lambda m: m.to_dataframe(1.5), TypeError, "argument 'tree_index'"),
    # The first index is converted before tree_index.
    (lambda m: m.tree_node(1.5, tree_index=-1), TypeError, "argument 'node_index'"),
    (lambda m: m.tree_node(-1, tree_index=1.5), OverflowError, ""),
    (lambda m: m.tree_node(), TypeError, "node_index"),
    (lambda m: m.tree_node(0, 0, 0), TypeError, ""),
    (lambda m: m.tree_leaf(0, node_index=0), TypeError, "node_index"),
    (lambda m: m.tree_structure(0, 0), TypeError, ""),
]


@pytest.mark.parametrize("case", range(len(ERROR_CASES)))
def test_argument_and_query_errors(single_tree, case):
    call, kind, text = ERROR_CASES[case]
    with pytest.raises(kind) as info:
        call(single_tree)
    assert type(info.value) is kind
    if kind is ValueError and text.endswith("."):
        assert str(info.value) == text
    else:
        assert text in str(info.value)


def test_index_conversions(single_tree):
    assert single_tree.tree_count == 1
    assert single_tree.tree_node(True) == single_tree.tree_node(1)
    assert single_tree.tree_node(np.int64(2), tree_index=np.uint8(0)) == single_tree.tree_node(2)
    assert single_tree.tree_structure(False) == single_tree.tree_structure()
    assert single_tree.to_dataframe(None).equals(single_tree.to_dataframe())
    assert single_tree.to_dataframe(0).equals(single_tree.to_dataframe())


def test_oblivious_query_errors():
    for model in (model_for("dt-cls-oblivious"), model_for("dt-cls-oblivious").optimize_inference(physical_cores=1)):
        with pytest.raises(ValueError) as info:
            model.tree_node(10**6)  # the representation is checked before the index
        assert str(info.value) == "This tree uses oblivious-level representation; inspect levels or leaves instead."
        depth = model.tree_structure()["actual_depth"]
        with pytest.raises(ValueError, match=f"^Level index {depth} is out of bounds for tree with {depth} levels.$"):
            model.tree_level(depth)


# ---------------------------------------------------------------------------------------------
# Node tables

COLUMNS = ["tree_index", "representation", "node_type", "node_index", "depth", "parent_index", "left_child",
           "right_child", "branch_bins", "branch_children", "split_feature", "split_feature_name", "split_type",
           "threshold_bin", "threshold_upper_bound", "operator", "leaf_value", "leaf_class_index", "leaf_label",
           "sample_count", "impurity", "gain", "variance", "class_counts"]


def finite(value):
    return value if value is not None and math.isfinite(value) else None


def split_columns(split):
    numeric = split["split_type"] == "numeric_bin_threshold"
    return {"split_feature": split["feature_index"], "split_feature_name": split["feature_name"],
            "split_type": split["split_type"], "threshold_bin": split["threshold_bin"] if numeric else None,
            "threshold_upper_bound": finite(split["threshold_upper_bound"]) if numeric else None,
            "operator": split["operator"] if numeric else None}


def leaf_columns(leaf, labels):
    if leaf["prediction_kind"] == "class_index":
        index = leaf["class_index"]
        return {"leaf_value": leaf["class_value"], "leaf_class_index": index,
                "leaf_label": labels[index] if labels is not None else None}
    return {"leaf_value": leaf["value"], "leaf_class_index": None, "leaf_label": None}


def stats_columns(stats):
    return {"sample_count": stats["sample_count"], "impurity": stats.get("impurity"), "gain": stats.get("gain"),
            "variance": stats.get("variance"), "class_counts": stats.get("class_counts")}


def reference_rows(model, t, labels):
    """The rows of tree t built from the tree queries alone."""
    def row(**values):
        out = dict.fromkeys(COLUMNS)
        out["tree_index"] = t
        out.update(values)
        return out

    structure = model.tree_structure(t)
    rows = []
    if structure["representation"] == "node_tree":
        nodes, _ = gather(lambda k: model.tree_node(k, t))
        parent = {}
        for node in nodes:
            if node["kind"] == "binary_branch":
                parent[node["children"]["left"]] = parent[node["children"]["right"]] = node["node_id"]
            elif node["kind"] == "multiway_branch":
                for branch in node["branches"]:
                    parent[branch["child"]] = node["node_id"]
        for node in nodes:
            base = dict(representation="node_tree", node_index=str(node["node_id"]), depth=node["depth"],
                        parent_index=str(parent[node["node_id"]]) if node["node_id"] in parent else None)
            if node["kind"] == "leaf":
                rows.append(row(**base, node_type="leaf", **leaf_columns(node["leaf"], labels),
                                **stats_columns(node["stats"])))
            elif node["kind"] == "binary_branch":
                rows.append(row(**base, node_type="split", left_child=str(node["children"]["left"]),
                                right_child=str(node["children"]["right"]), **split_columns(node["split"]),
                                **stats_columns(node["stats"])))
            else:
                rows.append(row(**base, node_type="split", branch_bins=[b["bin"] for b in node["branches"]],
                                branch_children=[str(b["child"]) for b in node["branches"]],
                                split_feature=node["split"]["feature_index"],
                                split_feature_name=node["split"]["feature_name"],
                                split_type=node["split"]["split_type"], **stats_columns(node["stats"])))
                rows.append(row(representation="node_tree", node_type="unmatched_leaf",
                                node_index=f"{node['node_id']}.missing", depth=node["depth"] + 1,
                                parent_index=str(node["node_id"]), **leaf_columns(node["unmatched_leaf"], labels),
                                sample_count=node["stats"]["sample_count"],
                                class_counts=node["stats"].get("class_counts")))
    else:
        depth = structure["actual_depth"]
        for j in range(depth):
            level = model.tree_level(j, t)
            rows.append(row(representation="oblivious_levels", node_type="level", node_index=f"level_{j}",
                            depth=level["level"], parent_index=f"level_{level['level'] - 1}" if level["level"] else None,
                            **split_columns(level["split"]), **stats_columns(level["stats"])))
        for k in range(structure["leaf_count"]):
            leaf = model.tree_leaf(k, t)
            rows.append(row(representation="oblivious_levels", node_type="leaf", node_index=f"leaf_{k}", depth=depth,
                            parent_index=f"level_{depth - 1}" if depth else None, **leaf_columns(leaf["leaf"], labels),
                            **stats_columns(leaf["stats"])))
    return rows


@pytest.mark.parametrize("name, labels", [
    ("dt-cls-id3-str", list(LABELS)), ("dt-cls-oblivious-str", list(LABELS)), ("dt-cls-c45", None),
    ("dt-reg-cart", None), ("dt-reg-oblivious", None), ("rf-cls-id3-str", list(LABELS)),
    ("gbm-cls-oblivious", None), ("gbm-reg-cart", None),
])
def test_node_table_rows_follow_the_tree_queries(name, labels):
    model = model_for(name)
    for obj in (model, model.optimize_inference(physical_cores=1)):
        frame = obj.to_dataframe()
        assert isinstance(frame, pl.DataFrame)
        assert frame.columns == COLUMNS
        expected = [r for t in range(model.tree_count) for r in reference_rows(model, t, labels)]
        assert frame.to_dicts() == expected
        for t in range(model.tree_count):
            assert obj.to_dataframe(tree_index=t).to_dicts() == reference_rows(model, t, labels)


def test_node_table_shapes():
    # A multiway branch: its row, then at once its unmatched leaf.
    rows = model_for("dt-cls-id3-str").to_dataframe().to_dicts()
    for i, r in enumerate(rows):
        if r["branch_bins"] is not None:
            after = rows[i + 1]
            assert after["node_type"] == "unmatched_leaf" and after["node_index"] == r["node_index"] + ".missing"
            assert after["depth"] == r["depth"] + 1 and after["sample_count"] == r["sample_count"]
            assert after["class_counts"] == r["class_counts"] and after["impurity"] is None
            assert after["leaf_label"] in LABELS
            assert len(r["branch_bins"]) == len(r["branch_children"])
    # An oblivious tree: its levels, then its 2^depth leaves under the last level.
    rows = model_for("dt-cls-oblivious-str").to_dataframe().to_dicts()
    depth = model_for("dt-cls-oblivious-str").tree_structure()["actual_depth"]
    assert [r["node_index"] for r in rows] == [f"level_{j}" for j in range(depth)] + [f"leaf_{k}" for k in range(2**depth)]
    assert rows[0]["parent_index"] is None and rows[1]["parent_index"] == "level_0"
    assert {r["parent_index"] for r in rows[depth:]} == {f"level_{depth - 1}"}
    # A forest: the rows of tree 0, then tree 1, ...
    frame = model_for("rf-cls").to_dataframe()
    assert frame["tree_index"].to_list() == sorted(frame["tree_index"].to_list())
    assert frame.filter(pl.col("tree_index") == 2).equals(model_for("rf-cls").to_dataframe(tree_index=2))
    # Numeric targets: no label.
    assert model_for("dt-cls-cart").to_dataframe()["leaf_label"].null_count() == len(rows := model_for("dt-cls-cart").to_dataframe())
    assert rows.filter(pl.col("node_type") == "leaf")["leaf_class_index"].null_count() == 0


def test_node_table_types_and_nulls():
    frame = model_for("dt-cls-id3-str").to_dataframe()
    string, integer, real = pl.String, pl.Int64, pl.Float64
    assert dict(frame.schema) == {
        "tree_index": integer, "representation": string, "node_type": string, "node_index": string,
        "depth": integer, "parent_index": string, "left_child": pl.Null, "right_child": pl.Null,
        "branch_bins": pl.List(integer), "branch_children": pl.List(string), "split_feature": integer,
        "split_feature_name": string, "split_type": string, "threshold_bin": pl.Null,
        "threshold_upper_bound": pl.Null, "operator": pl.Null, "leaf_value": real, "leaf_class_index": integer,
        "leaf_label": string, "sample_count": integer, "impurity": real, "gain": real, "variance": pl.Null,
        "class_counts": pl.List(integer)}
    frame = model_for("dt-reg-cart").to_dataframe()
    schema = dict(frame.schema)
    assert schema["threshold_bin"] == integer and schema["threshold_upper_bound"] == real
    assert schema["operator"] == string and schema["variance"] == real
    assert schema["leaf_class_index"] == pl.Null and schema["class_counts"] == pl.Null
    splits = frame.filter(pl.col("node_type") == "split")
    assert splits["leaf_value"].null_count() == len(splits)
    assert splits["left_child"].null_count() == 0 and splits["parent_index"].null_count() == 1
    assert set(splits["operator"].drop_nulls()) <= {"<="}
    # The binary feature gives boolean tests: no threshold columns.
    tests = splits.filter(pl.col("split_type") == "boolean_test")
    assert len(tests) > 0 and tests["threshold_bin"].null_count() == len(tests)
    assert tests["operator"].null_count() == len(tests) and tests["split_feature"].null_count() == 0


def hide(monkeypatch, *modules):
    for module in modules:
        monkeypatch.setitem(sys.modules, module, None)


@needs_pyarrow
@pytest.mark.parametrize("name", ["dt-cls-id3-str", "dt-reg-oblivious", "rf-cls"])
def test_pyarrow_table_without_polars(monkeypatch, name):
    model = model_for(name)
    frame = model.to_dataframe()
    hide(monkeypatch, "polars")
    for obj in (model, model.optimize_inference(physical_cores=1)):
        table = obj.to_dataframe()
        assert isinstance(table, pa.Table)
        assert table.column_names == COLUMNS
        assert table.to_pylist() == frame.to_dicts()
        # The same inferred types as the polars frame's.
        arrow_type = {pl.Int64: pa.int64(), pl.String: pa.string(), pl.Float64: pa.float64(), pl.Null: pa.null(),
                      pl.List(pl.Int64): pa.list_(pa.int64()), pl.List(pl.String): pa.list_(pa.string())}
        assert [table.schema.field(c).type for c in COLUMNS] == [arrow_type[frame.schema[c]] for c in COLUMNS]


@pytest.mark.parametrize("name", ["dt-cls-cart", "rf-cls"])
def test_neither_polars_nor_pyarrow(monkeypatch, name):
    hide(monkeypatch, "polars", "pyarrow")
    for obj in (model_for(name), model_for(name).optimize_inference(physical_cores=1)):
        with pytest.raises(ImportError) as info:
            obj.to_dataframe()
        message = str(info.value)
        assert "polars" in message and "pyarrow" in message and "pip install polars" in message
        # pyarrow's own ImportError is kept as the cause.
        assert isinstance(info.value.__cause__, ImportError) and "pyarrow" in str(info.value.__cause__)


@pytest.mark.parametrize("missing", [None, "polars"])
def test_a_frame_library_that_fails_otherwise_is_no_missing_one(monkeypatch, tmp_path, missing):
    """Only an ImportError means that polars is not installed: any other failure of its import
    (or of pyarrow's, when polars is missing) reaches the caller, and nothing falls back."""
    broken = "pyarrow" if missing else "polars"
    (tmp_path / broken).mkdir()
    (tmp_path / broken / "__init__.py").write_text("raise RuntimeError('broken install')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, broken, raising=False)
    if missing:
        hide(monkeypatch, missing)
    with pytest.raises(RuntimeError, match="broken install"):
        model_for("dt-cls-cart").to_dataframe()


def test_many_leaves_before_the_root():
    """An id3 tree of depth 1 on a feature with over 100 occupied bins lists a leaf row per bin
    before the root row: the only row whose multiway columns are set comes after the first 100."""
    x = np.arange(400, dtype=np.float64).reshape(-1, 1)
    y = (np.arange(400) // 3) % 2
    model = wendlemoor.train(x, y, algorithm="dt", tree_type="id3", max_depth=1, bins=128, canaries=0)
    frame = model.to_dataframe()
    assert isinstance(frame, pl.DataFrame)
    branch_rows = frame.filter(pl.col("branch_bins").is_not_null())
    assert len(branch_rows) == 1
    root_position = frame["node_type"].to_list().index("split")
    assert root_position > 100
    assert len(branch_rows["branch_bins"][0]) > 100
    assert frame.schema["branch_bins"] == pl.List(pl.Int64)
    assert frame.schema["branch_children"] == pl.List(pl.String)
    assert frame.to_dicts() == reference_rows(model, 0, None)


def labels_of(name):
    if not name.endswith("-str"):
        return None
    return ["no", "yes"] if name.startswith("gbm") else list(LABELS)


def many_bins_model():
    x = np.arange(400, dtype=np.float64).reshape(-1, 1)
    y = (np.arange(400) // 3) % 2
    return wendlemoor.train(x, y, algorithm="dt", tree_type="id3", max_depth=1, bins=128, canaries=0)


@needs_pyarrow
@pytest.mark.parametrize("name", NAMES + ["id3-many-bins"])
def test_node_table_is_the_frame_of_its_rows(monkeypatch, name):
    """The frame is exactly what the rows as Python values make: polars with every row read for
    the types, and pyarrow's Table.from_pylist when polars is hidden (types, nulls, order)."""
    model = many_bins_model() if name == "id3-many-bins" else model_for(name)
    labels = labels_of(name)
    rows = [r for t in range(model.tree_count) for r in reference_rows(model, t, labels)]
    expected = pl.DataFrame(rows, infer_schema_length=None)
    frame = model.to_dataframe()
    assert frame.schema == expected.schema
    assert frame.equals(expected, null_equal=True)
    expected_table = pa.Table.from_pylist(rows)
    hide(monkeypatch, "polars")
    table = model.to_dataframe()
    assert table.schema == expected_table.schema
    assert table.equals(expected_table)


def models_without_trees():
    # Boosting on noise whose first round stops at a canary (the default canaries), and a
    # document whose trees were taken out.
    rng = np.random.default_rng(0)
    noise = rng.normal(size=(200, 3))
    stopped = wendlemoor.train(noise, (rng.random(200) < 0.5).astype(np.int64), algorithm="gbm", seed=0)
    document = json.loads(model_for("gbm-cls-cart").serialize())
    document["model"]["trees"] = []
    document["model"]["aggregation"]["tree_weights"] = []
    emptied = wendlemoor.Model.deserialize(json.dumps(document))
    models = [stopped, emptied]
    assert [m.tree_count for m in models] == [0, 0]
    return models + [m.optimize_inference(physical_cores=1) for m in models]


@needs_pyarrow
@pytest.mark.parametrize("route", ["arrow", "rows"])
def test_node_table_of_a_model_without_trees(monkeypatch, route):
    """No trees: the 24 columns, in their order, with no rows and, with no value to type them,
    of the null type; by either frame library, whether it takes typed columns or rows."""
    models = models_without_trees()
    real = pl.DataFrame
    if route == "rows":

        def rows_only(data=None, *args, **kwargs):
            if hasattr(data, "__arrow_c_array__") or hasattr(data, "__arrow_c_stream__"):
                raise TypeError("unsupported input")
            return real(data, *args, **kwargs)

        real_batch = pa.record_batch

        def batch_of_rows_only(data, *args, **kwargs):
            if hasattr(data, "__arrow_c_array__"):
                raise TypeError("unsupported input")
            return real_batch(data, *args, **kwargs)

        monkeypatch.setattr(pl, "DataFrame", rows_only)
        monkeypatch.setattr(pa, "record_batch", batch_of_rows_only)
    for model in models:
        frame = model.to_dataframe()
        assert isinstance(frame, real) and frame.shape == (0, 24)
        assert list(frame.schema.items()) == [(c, pl.Null) for c in COLUMNS]
    hide(monkeypatch, "polars")
    for model in models:
        table = model.to_dataframe()
        assert isinstance(table, pa.Table) and table.num_rows == 0
        assert table.schema == pa.schema([(c, pa.null()) for c in COLUMNS])


def test_node_table_without_the_arrow_interface(monkeypatch):
    # A polars that cannot take columns through the Arrow C data interface gets the rows.
    model = model_for(NAMES[0])
    expected = model.to_dataframe()
    real = pl.DataFrame

    def rows_only(data=None, *args, **kwargs):
        if hasattr(data, "__arrow_c_array__") or hasattr(data, "__arrow_c_stream__"):
            raise TypeError("unsupported input")
        return real(data, *args, **kwargs)

    monkeypatch.setattr(pl, "DataFrame", rows_only)
    got = model.to_dataframe()
    assert got.schema == expected.schema
    assert got.equals(expected)

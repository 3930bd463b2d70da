"""The model IR as JSON text: Model/OptimizedModel.serialize and to_ir_json.

Every text is checked against the model itself: the document is evaluated in Python (binning
raw inputs with the document's own bin boundaries, walking its trees, aggregating as it says)
and must give the model's own predictions and probabilities bit for bit; the exact bytes are
compared with an independent Python writer of the same layout rules."""
import json
import math
import re

import numpy as np
import pytest

import wendlemoor

RNG = np.random.default_rng(5)
N = 240
X = np.column_stack([
    np.round(RNG.random(N) * 10.0, 2),
    np.round(RNG.normal(size=N), 3),
    RNG.integers(0, 20, N).astype(np.float64),
    (RNG.random(N) < 0.4).astype(np.float64),  # binary feature
])
Y_THREE = np.digitize(X[:, 0] + 2.0 * X[:, 3], [3.5, 7.0]).astype(np.int64)
Y_THREE_FLOAT = np.array([-1.5, 0.25, 7.0])[Y_THREE]
Y_BINARY = (X[:, 0] + 3.0 * X[:, 1] > 5.0).astype(np.int64)
Y_BINARY_FLOAT = np.where(Y_BINARY == 1, 2.5, -0.5)
Y_REG = 2.0 * X[:, 0] - X[:, 2] + 3.0 * X[:, 3] + RNG.normal(size=N) * 0.1

CLASSIFIER_TYPES = ["id3", "c45", "cart", "randomized", "oblivious"]
REGRESSOR_TYPES = ["cart", "randomized", "oblivious"]


def _cases():
    cases = []
    for tree_type in CLASSIFIER_TYPES:
        for criterion in ["gini", "entropy"]:
            cases.append((f"dt-cls-{tree_type}-{criterion}", Y_THREE,
                          dict(algorithm="dt", tree_type=tree_type, criterion=criterion)))
        cases.append((f"dt-cls-{tree_type}-float-labels", Y_THREE_FLOAT,
                      dict(algorithm="dt", tree_type=tree_type, task="classification")))
    for tree_type in REGRESSOR_TYPES:
        for criterion in ["mean", "median"]:
            cases.append((f"dt-reg-{tree_type}-{criterion}", Y_REG,
                          dict(algorithm="dt", tree_type=tree_type, criterion=criterion)))
    for oob in [False, True]:
        cases.append((f"rf-cls-cart-oob{oob}", Y_THREE,
                      dict(algorithm="rf", n_trees=6, compute_oob=oob, seed=4)))
        cases.append((f"rf-reg-cart-oob{oob}", Y_REG, dict(algorithm="rf", n_trees=6, compute_oob=oob)))
    cases.append(("rf-cls-id3-float-labels", Y_THREE_FLOAT, dict(algorithm="rf", tree_type="id3", n_trees=4, task="classification")))
    cases.append(("rf-cls-oblivious", Y_THREE, dict(algorithm="rf", tree_type="oblivious", n_trees=4)))
    cases.append(("rf-reg-randomized", Y_REG, dict(algorithm="rf", tree_type="randomized", n_trees=4)))
    for tree_type in REGRESSOR_TYPES:
        cases.append((f"gbm-cls-{tree_type}", Y_BINARY, dict(algorithm="gbm", tree_type=tree_type, n_trees=6)))
        cases.append((f"gbm-reg-{tree_type}", Y_REG,
                      dict(algorithm="gbm", tree_type=tree_type, n_trees=6, bootstrap=True, seed=9)))
    cases.append(("gbm-cls-float-labels", Y_BINARY_FLOAT, dict(algorithm="gbm", n_trees=5, task="classification")))
    cases.append(("gbm-reg-no-trees", Y_REG, dict(algorithm="gbm", n_trees=0)))
    return cases


CASES = _cases()
_MODELS = {}


def model_for(name):
    if name not in _MODELS:
        _, y, kwargs = next(c for c in CASES if c[0] == name)
        _MODELS[name] = wendlemoor.train(X, y, **kwargs)
    return _MODELS[name]


NAMES = [c[0] for c in CASES]


# ---------------------------------------------------------------------------------------------
# An independent writer of the layout rules: shortest digits from repr(), laid out as the
# document's float rules say; escapes; compact and two-space pretty layout.

def float_text(value):
    if math.isnan(value) or math.isinf(value):
        return "null"
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    if value == 0.0:
        return sign + "0.0"
    mantissa, _, exponent = repr(abs(value)).partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    point = len(whole) + int(exponent or 0)
    stripped = digits.lstrip("0")
    point -= len(digits) - len(stripped)
    digits = stripped.rstrip("0")
    n = len(digits)
    if n <= point <= 16:
        body = digits + "0" * (point - n) + ".0"
    elif 0 < point <= 16:
        body = digits[:point] + "." + digits[point:]
    elif -5 < point <= 0:
        body = "0." + "0" * (-point) + digits
    else:
        body = digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + str(point - 1)
    return sign + body


_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def string_text(text):
    return '"' + "".join(_ESCAPES.get(c, f"\\u{ord(c):04x}" if ord(c) < 0x20 else c) for c in text) + '"'


def dump(value, pretty, level=0):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return float_text(value)
    if isinstance(value, str):
        return string_text(value)
    if isinstance(value, dict):
        items = [string_text(k) + (": " if pretty else ":") + dump(v, pretty, level + 1) for k, v in value.items()]
        open_, close = "{", "}"
    else:
        items = [dump(v, pretty, level + 1) for v in value]
        open_, close = "[", "]"
    if not pretty:
        return open_ + ",".join(items) + close
    if not items:
        return open_ + close
    inner = "  " * (level + 1)
    return open_ + "\n" + ",\n".join(inner + i for i in items) + "\n" + "  " * level + close


def non_finite_floats_as_none(text):
    # json.loads reads null as None; the writer only writes null for floats.
    return json.loads(text)


# ---------------------------------------------------------------------------------------------
# Evaluating a document in Python.

def feature_bins(doc, x):
    """Bins of raw rows with the document's own boundaries: the first bin whose upper bound is
    at least the value, else the last; a binary feature gives its value."""
    out = np.zeros(x.shape, dtype=np.int64)
    for binning in doc["preprocessing"]["numeric_binning"]["features"]:
        f = binning["feature_index"]
        if binning["kind"] == "binary":
            out[:, f] = x[:, f] != 0.0
            continue
        bounds = binning["boundaries"]
        for r in range(x.shape[0]):
            chosen = bounds[-1]["bin"]
            for b in bounds:
                if b["upper_bound"] >= x[r, f]:
                    chosen = b["bin"]
                    break
            out[r, f] = chosen
    return out


def goes_right(split, bins_row, x_row, by_upper_bound):
    f = split["feature_index"]
    if split["split_type"] == "boolean_test":
        return bins_row[f] == 1
    if by_upper_bound:
        return not x_row[f] <= split["threshold_upper_bound"]
    return bins_row[f] > split["threshold_bin"]


def tree_leaf(tree, bins_row, x_row, by_upper_bound=False):
    """The leaf payload and stats a row reaches."""
    if tree["representation"] == "oblivious_levels":
        index = 0
        for level in tree["levels"]:
            right = goes_right(level["split"], bins_row, x_row, by_upper_bound)
            split = level["split"]
            bit = split["bit_when_false"] if right else split["bit_when_true"]
            if split["split_type"] == "boolean_test":
                bit = split["bit_when_true"] if right else split["bit_when_false"]
            index = (index << 1) | bit
        leaf = tree["leaves"][index]
        assert leaf["leaf_index"] == index
        return leaf["leaf"], leaf["stats"]
    nodes = tree["nodes"]
    node = nodes[tree["root_node_id"]]
    while True:
        if node["kind"] == "leaf":
            return node["leaf"], node["stats"]
        if node["kind"] == "binary_branch":
            children = node["children"]
            right = goes_right(node["split"], bins_row, x_row, by_upper_bound)
            node = nodes[children["right"] if right else children["left"]]
        else:
            b = bins_row[node["split"]["feature_index"]]
            match = [br["child"] for br in node["branches"] if br["bin"] == b]
            if not match:
                return node["unmatched_leaf"], node["stats"]
            node = nodes[match[0]]


def proba_of(payload, stats, n_classes):
    counts = stats["class_counts"]
    total = sum(counts)
    return [0.0 if total == 0 or k >= len(counts) else counts[k] / total for k in range(n_classes)]


def evaluate(doc, x, by_upper_bound=False):
    """(predictions, probabilities or None) as the document describes the model."""
    bins = feature_bins(doc, x)
    model = doc["model"]
    trees = model["trees"]
    aggregation = model["aggregation"]
    classes = doc["output_schema"].get("class_order")
    kind = aggregation["kind"]
    predictions, probabilities = [], []
    for r in range(x.shape[0]):
        reached = [tree_leaf(t, bins[r], x[r], by_upper_bound) for t in trees]
        if kind == "identity_single_tree":
            payload, stats = reached[0]
            if model["task"] == "classification":
                predictions.append(payload["class_value"])
                probabilities.append(proba_of(payload, stats, len(classes)))
            else:
                predictions.append(payload["value"])
        elif kind == "average":
            total = reached[0][0]["value"]
            for payload, _ in reached[1:]:
                total += payload["value"]
            predictions.append(total / len(reached))
        elif kind == "average_class_probabilities":
            acc = proba_of(*reached[0], len(classes))
            for payload, stats in reached[1:]:
                acc = [a + b for a, b in zip(acc, proba_of(payload, stats, len(classes)))]
            acc = [a / len(reached) for a in acc]
            probabilities.append(acc)
            predictions.append(classes[acc.index(max(acc))])
        else:
            score = aggregation["base_score"]
            for weight, (payload, _) in zip(aggregation["tree_weights"], reached):
                score += weight * payload["value"]
            if kind == "sum_tree_outputs_then_sigmoid":
                predictions.append(classes[1] if 1.0 / (1.0 + math.exp(-score)) >= 0.5 else classes[0])
            else:
                predictions.append(score)
    return np.array(predictions), (np.array(probabilities) if probabilities else None)


# ---------------------------------------------------------------------------------------------

ROOT_KEYS = ["ir_version", "format_name", "producer", "model", "input_schema", "output_schema",
             "inference_options", "preprocessing", "postprocessing", "training_metadata", "integrity"]
MODEL_KEYS = ["algorithm", "task", "tree_type", "representation", "num_features", "num_outputs",
              "supports_missing", "supports_categorical", "is_ensemble", "trees", "aggregation"]
METADATA_KEYS = ["algorithm", "task", "tree_type", "criterion", "canaries", "compute_oob", "max_depth",
                 "min_samples_split", "min_samples_leaf", "n_trees", "max_features", "seed", "oob_score",
                 "class_labels", "learning_rate", "bootstrap", "top_gradient_fraction",
                 "other_gradient_fraction"]
NODE_KEYS = {
    "leaf": ["kind", "node_id", "depth", "leaf", "stats"],
    "binary_branch": ["kind", "node_id", "depth", "split", "children", "stats"],
    "multiway_branch": ["kind", "node_id", "depth", "split", "branches", "unmatched_leaf", "stats"],
}
SPLIT_KEYS = {
    "numeric_bin_threshold": ["split_type", "feature_index", "feature_name", "operator", "threshold_bin",
                              "threshold_upper_bound", "comparison_dtype"],
    "boolean_test": ["split_type", "feature_index", "feature_name", "false_child_semantics",
                     "true_child_semantics"],
}
OBLIVIOUS_SPLIT_KEYS = {
    "numeric_bin_threshold": SPLIT_KEYS["numeric_bin_threshold"] + ["bit_when_true", "bit_when_false"],
    "boolean_test": ["split_type", "feature_index", "feature_name", "bit_when_false", "bit_when_true"],
}
STATS_KEYS = ["sample_count", "impurity", "gain", "class_counts", "variance"]
ATTRIBUTES = ["max_depth", "min_samples_split", "min_samples_leaf", "n_trees", "max_features", "seed",
              "oob_score", "learning_rate", "bootstrap", "top_gradient_fraction", "other_gradient_fraction",
              "canaries", "compute_oob"]


def in_order(keys, allowed):
    """Keys are a subsequence of the declared order (optional keys may be left out)."""
    positions = [allowed.index(k) for k in keys]
    return positions == sorted(positions)


def check_tree_records(tree, task, num_features):
    splits = []
    if tree["representation"] == "node_tree":
        assert list(tree) == ["representation", "tree_id", "weight", "root_node_id", "nodes"]
        for position, node in enumerate(tree["nodes"]):
            assert list(node) == NODE_KEYS[node["kind"]]
            assert node["node_id"] == position
            assert in_order(list(node["stats"]), STATS_KEYS) and "sample_count" in node["stats"]
            if node["kind"] == "leaf":
                assert "impurity" not in node["stats"] and "gain" not in node["stats"]
            else:
                assert "impurity" in node["stats"] and "gain" in node["stats"]
            assert ("class_counts" in node["stats"]) == (task == "classification")
            if node["kind"] == "binary_branch":
                assert list(node["split"]) == SPLIT_KEYS[node["split"]["split_type"]]
                splits.append(node["split"])
            if node["kind"] == "multiway_branch":
                assert list(node["split"]) == ["split_type", "feature_index", "feature_name", "comparison_dtype"]
                assert node["split"]["split_type"] == "binned_value_multiway"
                assert all(list(b) == ["bin", "child"] for b in node["branches"])
                splits.append(node["split"])
    else:
        assert list(tree) == ["representation", "tree_id", "weight", "depth", "levels", "leaf_indexing", "leaves"]
        assert tree["depth"] == len(tree["levels"])
        assert tree["leaf_indexing"] == {"bit_order": "msb_first",
                                         "index_formula": "sum(bit[level] << (depth - 1 - level))"}
        assert len(tree["leaves"]) == 2 ** tree["depth"]
        for i, level in enumerate(tree["levels"]):
            assert list(level) == ["level", "split", "stats"] and level["level"] == i
            assert list(level["stats"]) == ["sample_count", "impurity", "gain"]
            assert list(level["split"]) == OBLIVIOUS_SPLIT_KEYS[level["split"]["split_type"]]
            splits.append(level["split"])
        for i, leaf in enumerate(tree["leaves"]):
            assert list(leaf) == ["leaf_index", "leaf", "stats"] and leaf["leaf_index"] == i
    assert tree["tree_id"] == 0 and tree["weight"] == 1.0 and isinstance(tree["weight"], float)
    for split in splits:
        assert 0 <= split["feature_index"] < num_features
        assert split["feature_name"] == f"f{split['feature_index']}"
        if split["split_type"] == "numeric_bin_threshold":
            assert split["operator"] == "<=" and split["comparison_dtype"] == "uint16"
        if split["split_type"] == "boolean_test" and "false_child_semantics" in split:
            assert (split["false_child_semantics"], split["true_child_semantics"]) == ("left", "right")


@pytest.mark.parametrize("name", NAMES)
def test_document_is_the_models_own(name):
    model = model_for(name)
    _, y, kwargs = next(c for c in CASES if c[0] == name)
    compact = model.to_ir_json()
    pretty = model.to_ir_json(pretty=True)

    # The two methods, both layouts, both classes: one text each.
    assert model.serialize() == compact and model.serialize(False) == compact
    assert model.serialize(pretty=True) == pretty and model.to_ir_json(True) == pretty
    optimized = model.optimize_inference(physical_cores=1)
    assert optimized.serialize() == compact and optimized.to_ir_json() == compact
    assert optimized.serialize(pretty=True) == pretty and optimized.to_ir_json(pretty=True) == pretty

    doc = json.loads(compact)
    assert json.loads(pretty) == doc
    # Byte for byte what the layout rules give (numbers, escapes, white space).
    assert dump(doc, False) == compact
    assert dump(doc, True) == pretty
    assert pretty.split("\n")[1] == '  "ir_version": "1.0.0",'

    # Sections, key order and fixed values.
    assert list(doc) == ROOT_KEYS
    assert doc["ir_version"] == "1.0.0" and doc["format_name"] == "wendlemoor-ir"
    assert list(doc["producer"]) == ["library", "library_version", "language", "platform"]
    assert doc["producer"]["library"] == "wendlemoor-core" and doc["producer"]["library_version"] == "0.1.0"
    assert doc["producer"]["platform"] == "x86_64"
    section = doc["model"]
    assert list(section) == MODEL_KEYS
    algorithm = kwargs["algorithm"]
    classification = name.startswith(("dt-cls", "rf-cls", "gbm-cls"))
    task = "classification" if classification else "regression"
    assert section["algorithm"] == algorithm and section["task"] == task
    assert section["tree_type"] == kwargs.get("tree_type", "cart")
    assert section["num_features"] == 4 and section["num_outputs"] == 1
    assert section["supports_missing"] is False and section["supports_categorical"] is False
    assert section["is_ensemble"] == (algorithm != "dt")
    # Boosting may keep fewer rounds than asked for; n_trees reports the members held.
    expected_trees = 1 if algorithm == "dt" else model.n_trees
    assert len(section["trees"]) == expected_trees
    if algorithm == "rf":
        assert expected_trees == kwargs["n_trees"]
    representation = "oblivious_levels" if kwargs.get("tree_type") == "oblivious" else "node_tree"
    assert section["representation"] == representation
    for tree in section["trees"]:
        assert tree["representation"] == representation
        # Boosting's members are regression trees, also for a classifier.
        check_tree_records(tree, "regression" if algorithm == "gbm" else task, 4)
    aggregation = section["aggregation"]
    expected_kind = {("dt", "classification"): "identity_single_tree", ("dt", "regression"): "identity_single_tree",
                     ("rf", "classification"): "average_class_probabilities", ("rf", "regression"): "average",
                     ("gbm", "classification"): "sum_tree_outputs_then_sigmoid",
                     ("gbm", "regression"): "sum_tree_outputs"}[(algorithm, task)]
    assert aggregation["kind"] == expected_kind
    assert ("base_score" in aggregation) == (algorithm == "gbm")
    assert aggregation["normalize_by_weight_sum"] == (algorithm != "gbm")
    if algorithm == "dt":
        assert aggregation["tree_weights"] == [1.0]
    elif algorithm == "rf":
        assert aggregation["tree_weights"] == [1.0] * expected_trees
    else:
        assert aggregation["tree_weights"] == [model.learning_rate] * expected_trees

    schema = doc["input_schema"]
    assert schema["feature_count"] == 4 and schema["ordering"] == "strict_index_order"
    assert schema["input_tensor_layout"] == "row_major" and schema["accepts_feature_names"] is False
    assert [f["name"] for f in schema["features"]] == ["f0", "f1", "f2", "f3"]
    assert [(f["dtype"], f["logical_type"]) for f in schema["features"]] == \
        [("float64", "numeric")] * 3 + [("bool", "boolean")]

    # The boundaries are the training columns' own: ascending bins, each bound a training
    # value, the last the column maximum.
    binnings = doc["preprocessing"]["numeric_binning"]["features"]
    assert [b["kind"] for b in binnings] == ["numeric"] * 3 + ["binary"]
    for f, binning in enumerate(binnings[:3]):
        bounds = [b["upper_bound"] for b in binning["boundaries"]]
        assert bounds == sorted(bounds) and set(bounds) <= set(X[:, f]) and bounds[-1] == X[:, f].max()
    assert list(doc["preprocessing"]) == ["included_in_model", "numeric_binning", "notes"]
    assert doc["preprocessing"]["numeric_binning"]["kind"] == "rank_bin_128"

    output = doc["output_schema"]
    labels = sorted(set(y.tolist())) if classification else None
    if classification:
        assert output["class_order"] == labels
        assert output["raw_outputs"] == [{"name": "class_index", "kind": "class_index", "shape": [], "dtype": "uint64"}]
        assert doc["postprocessing"] == {"raw_output_kind": "class_index",
                                         "steps": [{"op": "map_class_index_to_label", "labels": labels}]}
    else:
        assert "class_order" not in output
        assert output["final_outputs"] == [{"name": "prediction", "kind": "value", "shape": [], "dtype": "float64"}]
        assert doc["postprocessing"] == {"raw_output_kind": "regression_value", "steps": [{"op": "identity"}]}
    assert doc["inference_options"]["bool_encoding"] == {"false_values": ["0", "false"], "true_values": ["1", "true"]}

    metadata = doc["training_metadata"]
    assert in_order(list(metadata), METADATA_KEYS) and list(metadata)[:6] == METADATA_KEYS[:6]
    for attribute in ATTRIBUTES:
        # The bootstrap attribute answers False where the record leaves the field out.
        expected = metadata.get(attribute, False if attribute == "bootstrap" else None)
        assert expected == getattr(model, attribute), attribute
    assert metadata.get("class_labels") == labels

    capabilities = doc["integrity"]["compatibility"]["required_capabilities"]
    multiway = kwargs.get("tree_type") in ("id3", "c45")
    assert capabilities == [representation, "training_rank_bin_128",
                            "binned_multiway_splits" if multiway else "numeric_bin_threshold_splits",
                            "boolean_features",
                            "class_index_leaves" if classification else "regression_value_leaves"]

    # Thresholds, leaf values, class counts and class order are the model's: evaluating the
    # document gives the model's own predictions and probabilities, bit for bit.
    predicted, proba = evaluate(doc, X)
    np.testing.assert_array_equal(predicted, model.predict(X))
    if proba is not None:
        np.testing.assert_array_equal(proba, model.predict_proba(X))


@pytest.mark.parametrize("name", [n for n in NAMES if n.startswith("dt-")])
def test_single_tree_upper_bounds_split_as_bins_do(name):
    model = model_for(name)
    doc = json.loads(model.to_ir_json())
    predicted, _ = evaluate(doc, X, by_upper_bound=True)
    np.testing.assert_array_equal(predicted, model.predict(X))


# Ensemble members carry the ensemble's bin boundaries, so a member's threshold_upper_bound is
# the table's bound of its threshold bin (members once kept bounds of their own sample).
@pytest.mark.parametrize("name", [n for n in NAMES if not n.startswith("dt-")])
def test_ensemble_member_upper_bounds_are_the_tables(name):
    model = model_for(name)
    doc = json.loads(model.to_ir_json())
    bounds = {b["feature_index"]: {x["bin"]: x["upper_bound"] for x in b["boundaries"]}
              for b in doc["preprocessing"]["numeric_binning"]["features"] if b["kind"] == "numeric"}
    splits = [n["split"] for t in doc["model"]["trees"] for n in t.get("nodes", []) if n["kind"] == "binary_branch"]
    splits += [level["split"] for t in doc["model"]["trees"] for level in t.get("levels", [])]
    numeric = [s for s in splits if s["split_type"] == "numeric_bin_threshold"]
    if not numeric:
        pytest.skip("no numeric threshold in this ensemble")
    assert [s["threshold_upper_bound"] for s in numeric] == \
        [bounds[s["feature_index"]][s["threshold_bin"]] for s in numeric]
    predicted, _ = evaluate(doc, X, by_upper_bound=True)
    np.testing.assert_array_equal(predicted, model.predict(X))


def test_forest_oob_score_and_seed():
    with_oob = json.loads(model_for("rf-cls-cart-oobTrue").to_ir_json())["training_metadata"]
    without = json.loads(model_for("rf-cls-cart-oobFalse").to_ir_json())["training_metadata"]
    assert with_oob["compute_oob"] is True and isinstance(with_oob["oob_score"], float)
    assert without["compute_oob"] is False and "oob_score" not in without
    assert with_oob["seed"] == 4
    assert "seed" not in json.loads(model_for("rf-reg-cart-oobFalse").to_ir_json())["training_metadata"]


def test_boosting_without_trees():
    doc = json.loads(model_for("gbm-reg-no-trees").to_ir_json())
    assert doc["model"]["trees"] == [] and doc["model"]["aggregation"]["tree_weights"] == []
    assert doc["model"]["aggregation"]["base_score"] == pytest.approx(Y_REG.mean())
    assert doc["model"]["representation"] == "node_tree"
    assert "max_depth" not in doc["training_metadata"] and doc["training_metadata"]["n_trees"] == 0


def test_random_doubles_read_back_bit_for_bit():
    """Leaf values of single-sample leaves are the targets themselves: their text must read
    back with Python's float() to the very bits the model predicts, in the layout's form."""
    rng = np.random.default_rng(99)
    # One bin per row, so leaves hold one row and their values are the targets.
    x = np.arange(100, dtype=np.float64).reshape(-1, 1)
    texts = []
    for round_ in range(12):
        exponents = rng.integers(-12, 25, 100).astype(np.float64)
        y = rng.choice([-1.0, 1.0], 100) * rng.random(100) * 10.0 ** exponents
        y[:8] = [0.1, 1e16, 1e-6, 1.5e-7, 123456789012345678.0, 1e15, 0.001234, 1e-5]
        model = wendlemoor.train(x, y, algorithm="dt", max_depth=12, canaries=0, criterion="mean", bins=128)
        text = model.to_ir_json()
        doc = json.loads(text, parse_float=lambda s: (texts.append(s), float(s))[1])
        predicted, _ = evaluate(doc, x)
        assert predicted.view(np.uint64).tolist() == model.predict(x).view(np.uint64).tolist()
    assert len(texts) > 12 * 100
    for t in texts:
        assert float_text(float(t)) == t, t
    assert {"1e16", "1e-6", "1.5e-7", "1.2345678901234568e17", "1000000000000000.0", "0.001234",
            "0.00001"} <= set(texts)


def test_string_labels_are_refused_and_predictions_still_work():
    y = np.array(["low", "high", "mid"])[Y_THREE]
    model = wendlemoor.train(X, y)
    with pytest.raises(ValueError, match=r"^Serialization is not supported for models trained with string class labels\.$"):
        model.serialize()
    with pytest.raises(ValueError, match=r"^IR export is not supported for models trained with string class labels\.$"):
        model.to_ir_json(pretty=True)
    optimized = model.optimize_inference()
    with pytest.raises(ValueError, match=r"^Serialization is not supported"):
        optimized.serialize(pretty=False)
    with pytest.raises(ValueError, match=r"^IR export is not supported"):
        optimized.to_ir_json()
    assert set(model.predict(X)) <= {"low", "high", "mid"}
    assert list(optimized.predict(X)) == list(model.predict(X))


def test_pretty_argument_and_signatures():
    model = model_for("dt-reg-cart-mean")
    optimized = model.optimize_inference(physical_cores=1)
    for obj in (model, optimized):
        for method in (obj.serialize, obj.to_ir_json):
            for bad in (None, 1, 0, "yes", 1.0):
                with pytest.raises(TypeError, match="pretty"):
                    method(pretty=bad)
            with pytest.raises(TypeError):
                method(True, True)
            with pytest.raises(TypeError):
                method(indent=2)
            assert method(np.bool_(True)) == method(pretty=True)
            assert method(pretty=np.bool_(False)) == method()
        assert type(obj).serialize.__text_signature__ == "($self, pretty=False)"
        assert type(obj).to_ir_json.__text_signature__ == "($self, pretty=False)"
        assert type(obj).serialize.__doc__ is None


def test_compact_text_has_no_whitespace_outside_strings():
    text = model_for("rf-cls-cart-oobTrue").to_ir_json()
    outside = re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)
    assert not re.search(r"\s", outside)
    assert text.startswith('{"ir_version":"1.0.0","format_name":"wendlemoor-ir","producer":{"library":"wendlemoor-core",')


def test_text_longer_than_one_copy_stretch_reads_back_whole():
    # The text becomes a str in stretches of 8 MiB: a deep tree's pretty text spans two, and
    # read back gives the same model, whose compact text is the one written from it.
    rng = np.random.default_rng(1)
    x = rng.normal(size=(90_000, 4))
    model = wendlemoor.train(x, rng.normal(size=90_000), algorithm="dt", max_depth=17, canaries=0)
    pretty = model.to_ir_json(pretty=True)
    assert len(pretty) > 2**23 and pretty.isascii()
    assert wendlemoor.Model.deserialize(pretty).to_ir_json() == model.to_ir_json()

"""Model.deserialize: every model the module writes loads back into the same model, and a
damaged document is refused with ValueError, never a crash."""
import json

import numpy as np
import pytest

import wendlemoor
from test_ir_json import NAMES, X, model_for

ATTRIBUTES = ["algorithm", "task", "tree_type", "criterion", "canaries", "max_depth",
              "min_samples_split", "min_samples_leaf", "n_trees", "max_features", "seed",
              "compute_oob", "oob_score", "learning_rate", "bootstrap", "top_gradient_fraction",
              "other_gradient_fraction"]


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("pretty", [False, True])
@pytest.mark.parametrize("name", NAMES)
def test_round_trip_is_exact(name, pretty):
    model = model_for(name)
    text = model.serialize(pretty=pretty)
    loaded = wendlemoor.Model.deserialize(text)
    assert type(loaded) is wendlemoor.Model
    np.testing.assert_array_equal(bits(loaded.predict(X)), bits(model.predict(X)))
    if model.task == "classification":
        np.testing.assert_array_equal(bits(loaded.predict_proba(X)), bits(model.predict_proba(X)))
    for attribute in ATTRIBUTES:
        assert getattr(loaded, attribute) == getattr(model, attribute), attribute
    assert loaded.serialize(pretty=pretty) == text
    assert loaded.to_ir_json() == model.to_ir_json()
    optimized = loaded.optimize_inference(physical_cores=1)
    np.testing.assert_array_equal(bits(optimized.predict(X)), bits(model.predict(X)))


def test_argument_and_refusals():
    assert wendlemoor.Model.deserialize.__text_signature__ == "($cls, serialized)"
    text = model_for(NAMES[0]).serialize()
    assert wendlemoor.Model.deserialize(serialized=text).serialize() == text
    for bad in [5, text.encode(), None, bytearray(b"{}")]:
        with pytest.raises(TypeError, match="serialized"):
            wendlemoor.Model.deserialize(bad)
    cases = [
        ("", "Invalid JSON: EOF while parsing a value at line 1 column 0."),
        ("{", "Invalid JSON: EOF while parsing an object at line 1 column 1."),
        ("{}", "Invalid JSON: missing field `ir_version` at line 1 column 2."),
        (text + "x", "Invalid JSON: trailing characters at line 1 column %d." % (len(text) + 1)),
        # The root's array form starts with the text field ir_version.
        ("[" * 100_000, "Invalid JSON: invalid type: sequence, expected a string at line 1 column 1."),
    ]
    for document, message in cases:
        with pytest.raises(ValueError) as raised:
            wendlemoor.Model.deserialize(document)
        assert str(raised.value) == message


def test_deep_unknown_values_are_skipped():
    text = model_for(NAMES[0]).serialize()
    deep = text[:1] + '"unknown":' + "[" * 100_000 + "]" * 100_000 + "," + text[1:]
    assert wendlemoor.Model.deserialize(deep).serialize() == text


def test_import_refusals_name_the_fault():
    doc = json.loads(model_for("dt-cls-cart-gini").serialize())
    cases = []
    wrong_version = json.loads(json.dumps(doc))
    wrong_version["ir_version"] = "2.0.0"
    cases.append(wrong_version)
    cycle = json.loads(json.dumps(doc))
    tree = cycle["model"]["trees"][0]
    branch = next(n for n in tree["nodes"] if n["kind"] == "binary_branch")
    branch["children"]["left"] = branch["node_id"]
    cases.append(cycle)
    bad_feature = json.loads(json.dumps(doc))
    branch = next(n for n in bad_feature["model"]["trees"][0]["nodes"] if n["kind"] == "binary_branch")
    branch["split"]["feature_index"] = 10_000
    cases.append(bad_feature)
    for case in cases:
        with pytest.raises(ValueError) as raised:
            wendlemoor.Model.deserialize(json.dumps(case))
        assert str(raised.value).endswith(".")


def test_every_cut_of_a_small_document_is_refused():
    x = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0]])
    text = wendlemoor.train(x, [0, 1, 0, 1], canaries=0).serialize()
    for end in range(len(text)):
        with pytest.raises(ValueError, match="^Invalid JSON: "):
            wendlemoor.Model.deserialize(text[:end])


NEG_NAN = np.array([0xFFF8000000000000], dtype=np.uint64).view(np.float64)[0]  # 0/0 on x86
R_NA = np.array([0x7FF00000000007A2], dtype=np.uint64).view(np.float64)[0]


def missing_values_table(n=1000, seed=24):
    """A table as real data holds one: 5 % of the cells of f0 missing (NumPy's NaN), logs of
    zero in f1 (-inf) beside missing cells, f2 a ratio whose 0/0 is x86's negative NaN beside
    -inf and +inf, f3 with -0.0 and +0.0."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(n) < 0.05, 0] = np.nan
    x[rng.random(n) < 0.04, 1] = -np.inf
    x[rng.random(n) < 0.03, 1] = np.nan
    x[rng.random(n) < 0.04, 2] = NEG_NAN
    x[rng.random(n) < 0.04, 2] = -np.inf
    x[rng.random(n) < 0.04, 2] = np.inf
    x[:, 3] = rng.choice([-0.0, 0.0, 1.5], size=n)
    y_reg = np.nan_to_num(x[:, 0], nan=3.0, posinf=9.0, neginf=-9.0) + rng.normal(size=n) * 0.1
    y_cls = (np.nan_to_num(x[:, 2], nan=1.0, posinf=2.0, neginf=-2.0) > 0).astype(np.int64)
    # The training rows, then every special value in every feature of one row.
    probes = [x]
    for value in [np.nan, NEG_NAN, np.inf, -np.inf, -0.0, 0.0, R_NA]:
        rows = np.tile(x[:1], (4, 1))
        rows[np.arange(4), np.arange(4)] = value
        probes.append(rows)
    return x, y_reg, y_cls, np.vstack(probes)


MISSING_VALUE_CASES = (
    [("dt", t, "classification") for t in ["id3", "c45", "cart", "randomized", "oblivious"]]
    + [("dt", t, "regression") for t in ["cart", "randomized", "oblivious"]]
    + [("rf", t, "classification") for t in ["id3", "cart", "oblivious"]]
    + [("rf", "randomized", "regression")]
    + [("gbm", t, task) for t in ["cart", "randomized", "oblivious"] for task in ["classification", "regression"]]
)


@pytest.mark.parametrize("algorithm,tree_type,task", MISSING_VALUE_CASES)
def test_models_trained_on_missing_values_load_from_their_own_text(algorithm, tree_type, task):
    x, y_reg, y_cls, probes = missing_values_table()
    y = y_cls if task == "classification" else y_reg
    model = wendlemoor.train(x, y, algorithm=algorithm, tree_type=tree_type, task=task, n_trees=5,
                             physical_cores=1)
    for pretty in [False, True]:
        text = model.serialize(pretty=pretty)
        assert "null" in text
        loaded = wendlemoor.Model.deserialize(text)
        np.testing.assert_array_equal(bits(loaded.predict(probes)), bits(model.predict(probes)))
        if task == "classification":
            np.testing.assert_array_equal(bits(loaded.predict_proba(probes)), bits(model.predict_proba(probes)))
        assert loaded.serialize(pretty=pretty) == text
        fast = loaded.optimize_inference(physical_cores=1)
        np.testing.assert_array_equal(bits(fast.predict(probes)), bits(model.predict(probes)))


def huge_target_model(algorithm):
    """Leaf values overflow to inf: the mean of targets near the float maximum. (A boosted
    model refuses such targets, whose gradients are not finite; the C++ tests cover a
    non-finite base score and tree weight.)"""
    x = np.array([[0.0], [1.0], [2.0], [3.0]])
    return wendlemoor.train(x, np.full(4, 1.7e308), algorithm=algorithm, task="regression", n_trees=2,
                            canaries=0)


@pytest.mark.parametrize("algorithm", ["dt", "rf"])
def test_values_the_text_cannot_hold_are_refused_and_the_artifact_keeps_them(algorithm):
    model = huge_target_model(algorithm)
    optimized = model.optimize_inference(physical_cores=1)
    for owner in [model, optimized]:
        for method in [owner.serialize, owner.to_ir_json]:
            for pretty in [False, True]:
                with pytest.raises(ValueError) as raised:
                    method(pretty=pretty)
                assert str(raised.value) == (
                    "Cannot write this model as IR JSON: the leaf value of node 0 of tree 0 is not finite (inf), "
                    "and JSON text writes such a value as null, which cannot be read back as it. "
                    "serialize_compiled keeps the model bit for bit.")
    x = np.array([[0.0], [1.0], [2.5], [3.0], [np.nan]])
    assert np.isinf(model.predict(x)).all()
    data = optimized.serialize_compiled()
    loaded = wendlemoor.OptimizedModel.deserialize_compiled(data, physical_cores=1)
    np.testing.assert_array_equal(bits(loaded.predict(x)), bits(model.predict(x)))
    assert loaded.serialize_compiled() == data


def test_null_bounds_load_from_records_off_the_writers_form():
    # Tag last and an unknown key: each binning record takes the general reading route.
    x, _, y_cls, probes = missing_values_table(n=300)
    model = wendlemoor.train(x, y_cls, physical_cores=1)
    document = json.loads(model.serialize())
    for feature in document["preprocessing"]["numeric_binning"]["features"]:
        feature["kind"] = feature.pop("kind")
        feature["unknown"] = [{"upper_bound": None}]
        for bound in feature["boundaries"]:
            bound["bin"] = bound.pop("bin")
    text = json.dumps(document)
    assert "null" in text
    loaded = wendlemoor.Model.deserialize(text)
    np.testing.assert_array_equal(bits(loaded.predict_proba(probes)), bits(model.predict_proba(probes)))

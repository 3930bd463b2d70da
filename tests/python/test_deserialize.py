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

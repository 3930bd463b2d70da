"""Hostile model files through the module: every input of the fuzz corpora (fuzz/corpus), and the
crafted inputs that fuzzing found faults with, each kept here with the answer it must get now."""
import json
import pathlib

import numpy as np
import pytest

import wendlemoor

CORPUS = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "corpus"


def outcome(load, data):
    """"loads" or the refusal's text; anything but a ValueError (PanicException included) fails."""
    try:
        loaded = load(data)
    except ValueError as error:
        assert str(error)
        return str(error)
    return loaded


def probe_rows(document):
    """Rows of edge values the document's model takes: 0 or 1 in a boolean feature."""
    features = document["input_schema"]["features"]
    values = [0.0, -0.0, 1.0, 2.5, -1e300, 1e300, np.inf, -np.inf, np.nan, 5e-324]
    return np.array([[float((r + f) % 2) if feature["logical_type"] == "boolean" else values[(r * 3 + f) % len(values)]
                      for f, feature in enumerate(features)] for r in range(len(values))])


def load_document(text):
    return wendlemoor.Model.deserialize(text)


def load_artifact(data):
    return wendlemoor.OptimizedModel.deserialize_compiled(data, physical_cores=1)


@pytest.mark.parametrize("path", sorted((CORPUS / "ir_json").iterdir()), ids=lambda p: p.name)
def test_ir_json_corpus(path):
    # Bytes that are not UTF-8 become lone surrogates, which the module refuses as ValueError.
    model = outcome(load_document, path.read_bytes().decode("utf-8", errors="surrogateescape"))
    if isinstance(model, str):
        return
    written = model.serialize()
    again = wendlemoor.Model.deserialize(written)
    assert again.serialize() == written


@pytest.mark.parametrize("path", sorted((CORPUS / "artifact").iterdir()), ids=lambda p: p.name)
def test_artifact_corpus(path):
    loaded = outcome(load_artifact, path.read_bytes())
    if isinstance(loaded, str):
        return
    written = loaded.serialize_compiled()
    assert load_artifact(written).serialize_compiled() == written


# Inputs that fuzzing found faults with (kept in fuzz/corpus), and what each showed.
FOUND_DOCUMENTS = [
    # A boosted document with two weights for its one tree imports (only the common prefix of
    # weights and trees is summed), but the artifact of its optimized model was refused on
    # load: the stored weights were compared with the tree count, not the model's weights.
    "found-gbm-more-weights-than-trees.json",
    # Boosted regressors that carry class labels (an empty training list, an output class
    # order) import and keep them, but the artifact of their optimized model was refused on
    # load: the stored runtime's kind was decided by the labels, not by the task.
    "found-gbm-regressor-empty-class-labels.json",
    "found-gbm-regressor-class-order.json",
]

# Inputs kept in fuzz/corpus that must be refused, with the text of the refusal.
REFUSED_DOCUMENTS = [
    # Class counts of 2^64 - 1 and 2: the total wrapped to 1 and predict_proba answered
    # [1.8e19, 2.0]; the model and its optimized form picked different classes.
    ("found-class-counts-beyond-2-64.json",
     "Invalid tree node: class counts of node 0 sum beyond 18446744073709551615."),
]


@pytest.mark.parametrize("name", FOUND_DOCUMENTS)
def test_found_document_goes_through_the_whole_life_cycle(name):
    text = (CORPUS / "ir_json" / name).read_text()
    model = wendlemoor.Model.deserialize(text)
    written = model.serialize()
    assert wendlemoor.Model.deserialize(written).serialize() == written
    rows = probe_rows(json.loads(written))
    optimized = model.optimize_inference(physical_cores=1)
    data = optimized.serialize_compiled()
    loaded = wendlemoor.OptimizedModel.deserialize_compiled(data, physical_cores=1)
    assert loaded.predict(rows).tobytes() == optimized.predict(rows).tobytes()
    assert loaded.serialize_compiled() == data
    assert loaded.to_ir_json() == written


@pytest.mark.parametrize("name, message", REFUSED_DOCUMENTS)
def test_found_document_is_refused(name, message):
    with pytest.raises(ValueError) as info:
        wendlemoor.Model.deserialize((CORPUS / "ir_json" / name).read_text())
    assert str(info.value) == message

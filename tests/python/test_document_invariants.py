"""Every document that Model.deserialize accepts gives, through optimize_inference() and
serialize_compiled(), an artifact that OptimizedModel.deserialize_compiled loads and that predicts
as the optimized model it was written from; over many rows a regressor predicts as the loaded
Model and a classifier gives the Model's own probabilities, all of them in [0, 1]. (A class is
compared with the optimized model only: the runtime takes the largest probability, the Model the
leaf's class index, and a changed document may make the two disagree.) The documents are the system's own, written for small models of every kind, then
changed where the import leaves room: class labels given to regressors or taken away, the task
flipped, class counts up to and beyond 2^64, sample counts, leaf values, weights, base scores,
trees dropped, children swapped, leaves pointed at other classes.

And every model an OptimizedModel holds writes IR text that loads, or refuses to write it with a
ValueError that names the value: an artifact's bin bounds load as stored, so one may hold a
non-finite bound between finite ones, which no text can carry.

Runs WENDLEMOOR_PROPERTY_EXAMPLES examples (derandomized unless WENDLEMOOR_PROPERTY_RANDOM is
set), as the other property tests do."""
import functools
import json
import struct

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from property_settings import PROPERTY_SETTINGS  # noqa: E402

import wendlemoor  # noqa: E402

U64_MAX = 2**64 - 1
COUNTS = [0, 1, 2, 7, 2**32, 2**53 + 1, 2**63 - 1, 2**63, U64_MAX - 2, U64_MAX - 1, U64_MAX]
LABELS = [0.0, -0.0, 1.0, 2.0, 0.5, -3.0, 1e300, -1.7e308, 5e-324]
VALUES = [0.0, -0.0, 1.5, -2.0, 1e-300, 5e-324, 1e300, -1e300, 1.7e308, -1.7e308]


def training_sets():
    """(name, x, y, options): one per kind the module trains, on a table of a numeric feature of
    few values, a binary one and a numeric one with ties and -0.0."""
    rng = np.random.default_rng(11)
    n = 40
    x = np.column_stack([rng.integers(0, 6, size=n).astype(float), rng.integers(0, 2, size=n).astype(float),
                         np.round(rng.normal(size=n), 1)])
    x[0, 2] = -0.0
    for algorithm in ("dt", "rf", "gbm"):
        for tree_type in ("id3", "c45", "cart", "randomized", "oblivious"):
            for classes in (0, 2, 3):
                if tree_type in ("id3", "c45") and (classes == 0 or algorithm == "gbm"):
                    continue
                if algorithm == "gbm" and classes == 3:
                    continue
                if classes:
                    y = ((x[:, 0] + 2 * x[:, 1]) % classes) * 2.0 - 1.0
                    task = "classification"
                else:
                    y = x[:, 0] * 0.5 - x[:, 1] + x[:, 2]
                    task = "regression"
                options = dict(algorithm=algorithm, tree_type=tree_type, task=task, max_depth=3, n_trees=3,
                               canaries=0, seed=5, physical_cores=1)
                yield f"{algorithm} {tree_type} {task} {classes}", x, y, options


@functools.cache
def system_documents():
    """The documents the system writes for the models above, by name."""
    return {name: wendlemoor.train(x, y, **options).serialize() for name, x, y, options in training_sets()}


# ---------------------------------------------------------------------------------------
# Changes to a document. Each takes the parsed document and a hypothesis `draw`.

def trees(doc):
    return doc["model"]["trees"]


def stats_holders(doc):
    """Every record of the document that carries stats read by the import: nodes and leaves."""
    for tree in trees(doc):
        yield from tree.get("nodes", [])
        yield from tree.get("leaves", [])


def pick(draw, items):
    items = list(items)
    return items[draw(st.integers(0, len(items) - 1))] if items else None


def training_labels(doc, draw):
    doc["training_metadata"]["class_labels"] = draw(st.lists(st.sampled_from(LABELS), max_size=4))


def class_order(doc, draw):
    doc["output_schema"]["class_order"] = draw(st.lists(st.sampled_from(LABELS), max_size=4))


def drop_labels(doc, draw):
    doc["output_schema"].pop("class_order", None)
    if draw(st.booleans()):
        doc["training_metadata"].pop("class_labels", None)


def flip_task(doc, draw):
    task = "regression" if doc["model"]["task"] == "classification" else "classification"
    doc["model"]["task"] = task
    if draw(st.booleans()):
        doc["training_metadata"]["task"] = task


def class_counts(doc, draw):
    holder = pick(draw, stats_holders(doc))
    if holder is not None:
        size = len(holder["stats"].get("class_counts", [])) if draw(st.booleans()) else draw(st.integers(0, 4))
        holder["stats"]["class_counts"] = draw(st.lists(st.sampled_from(COUNTS), min_size=size, max_size=size))


def every_class_count(doc, draw):
    """The same large count in every class of every counted node: totals pass 2^64 at once."""
    count = draw(st.sampled_from(COUNTS))
    for holder in stats_holders(doc):
        if "class_counts" in holder["stats"]:
            holder["stats"]["class_counts"] = [count] * len(holder["stats"]["class_counts"])


def drop_class_counts(doc, draw):
    holder = pick(draw, stats_holders(doc))
    if holder is not None:
        holder["stats"].pop("class_counts", None)


def sample_count(doc, draw):
    holder = pick(draw, stats_holders(doc))
    if holder is not None:
        holder["stats"]["sample_count"] = draw(st.sampled_from(COUNTS))


def leaf_value(doc, draw):
    payloads = [h["leaf"] for h in stats_holders(doc) if "leaf" in h]
    payloads += [h["unmatched_leaf"] for h in stats_holders(doc) if "unmatched_leaf" in h]
    payload = pick(draw, (p for p in payloads if "value" in p))
    if payload is not None:
        payload["value"] = draw(st.sampled_from(VALUES))


def class_leaf(doc, draw):
    """A class-index leaf pointed at another class, its class value kept consistent."""
    labels = doc["output_schema"].get("class_order", doc["training_metadata"].get("class_labels"))
    payloads = [h.get("leaf", h.get("unmatched_leaf")) for h in stats_holders(doc)]
    payload = pick(draw, (p for p in payloads if p is not None and "class_index" in p))
    if payload is not None and labels:
        index = draw(st.integers(0, len(labels) - 1))
        payload["class_index"], payload["class_value"] = index, labels[index]


def weights(doc, draw):
    n = len(trees(doc))
    doc["model"]["aggregation"]["tree_weights"] = draw(
        st.lists(st.sampled_from(VALUES), min_size=max(0, n - 1), max_size=n + 1))


def base_score(doc, draw):
    if draw(st.booleans()):
        doc["model"]["aggregation"]["base_score"] = draw(st.sampled_from(VALUES))
    else:
        doc["model"]["aggregation"].pop("base_score", None)


def drop_tree(doc, draw):
    if len(trees(doc)) > 1:
        del trees(doc)[draw(st.integers(0, len(trees(doc)) - 1))]


def swap_children(doc, draw):
    branch = pick(draw, (h for h in stats_holders(doc) if "children" in h))
    if branch is not None:
        children = branch["children"]
        children["left"], children["right"] = children["right"], children["left"]


CHANGES = [training_labels, class_order, drop_labels, flip_task, class_counts, every_class_count,
           drop_class_counts, sample_count, leaf_value, class_leaf, weights, base_score, drop_tree, swap_children]


@st.composite
def changed_documents(draw):
    documents = system_documents()
    name = draw(st.sampled_from(sorted(documents)))
    doc = json.loads(documents[name])
    applied = draw(st.lists(st.sampled_from(CHANGES), min_size=1, max_size=3))
    for change in applied:
        change(doc, draw)
    return name, [change.__name__ for change in applied], doc


def probe_rows(doc):
    """Rows of edge values in every numeric feature, 0 or 1 in every boolean one; enough rows
    that the batch paths run."""
    features = doc["input_schema"]["features"]
    values = [0.0, -0.0, 1.0, 2.5, -1e300, 1e300, np.inf, -np.inf, np.nan, 5e-324, 3.0, -0.5]
    return np.array([[float((r + f) % 2) if feature["logical_type"] == "boolean" else values[(r * 5 + f) % len(values)]
                      for f, feature in enumerate(features)] for r in range(3 * len(values))])


def bits(values):
    return np.ascontiguousarray(values).tobytes()


def imported_labels(doc):
    """The class labels the import takes: the output schema's, else the training record's."""
    if "class_order" in doc["output_schema"]:
        return doc["output_schema"]["class_order"]
    return doc["training_metadata"].get("class_labels")


@PROPERTY_SETTINGS
@given(changed_documents())
def test_every_document_that_loads_compiles_into_an_artifact_that_loads(case):
    name, applied, doc = case
    text = json.dumps(doc)
    try:
        model = wendlemoor.Model.deserialize(text)
    except ValueError as error:
        assert str(error)
        hypothesis.event("refused")
        return
    hypothesis.event("loaded")

    # The text the loaded model writes is the system's own: it loads back and writes itself.
    written = model.serialize()
    assert wendlemoor.Model.deserialize(written).serialize() == written
    written_doc = json.loads(written)
    classification = model.task == "classification"
    if not classification:
        # A regressor writes no class order; a boosted one keeps the labels it was given in its
        # training record (its own record of them), other regressors drop them.
        assert "class_order" not in written_doc["output_schema"]
        kept = written_doc["training_metadata"].get("class_labels")
        if doc["model"]["algorithm"] == "gbm":
            assert kept == imported_labels(doc)
        else:
            assert kept is None

    optimized = model.optimize_inference(physical_cores=1)
    data = optimized.serialize_compiled()
    loaded = wendlemoor.OptimizedModel.deserialize_compiled(data, physical_cores=1)
    assert loaded.serialize_compiled() == data
    assert loaded.to_ir_json() == written

    rows = probe_rows(written_doc)
    for chunk in (rows, rows[:1]):  # the batch path and the row path
        assert bits(loaded.predict(chunk)) == bits(optimized.predict(chunk)), (name, applied)
    if not classification:
        for predictor in (model, loaded):
            with pytest.raises(ValueError):
                predictor.predict_proba(rows)
        # Many rows take the batch path, which adds a boosted sum in the model's order (one row
        # alone adds the base score last, so it is compared with the optimized model only).
        assert bits(loaded.predict(rows)) == bits(model.predict(rows)), (name, applied)
        return
    proba = loaded.predict_proba(rows)
    assert bits(proba) == bits(optimized.predict_proba(rows)), (name, applied)
    assert bits(loaded.predict_proba(rows[:1])) == bits(optimized.predict_proba(rows[:1])), (name, applied)
    finite = proba[~np.isnan(proba)]
    assert np.all((finite >= 0.0) & (finite <= 1.0)), (name, applied, proba)
    # Class counts over their total, or the sigmoid of a boosted sum added in the model's order
    # (which may be NaN for sums of huge values): the model's own probabilities.
    assert bits(proba) == bits(model.predict_proba(rows)), (name, applied)
    if doc["model"]["algorithm"] != "gbm":
        assert not np.isnan(proba).any(), (name, applied, proba)


@pytest.mark.parametrize("labels", [
    pytest.param(("training_metadata", "class_labels", []), id="empty training labels"),
    pytest.param(("training_metadata", "class_labels", [1.0, 2.0]), id="training labels"),
    pytest.param(("output_schema", "class_order", [0.0, 1.0]), id="class order"),
])
@pytest.mark.parametrize("name", ["gbm cart regression 0", "gbm oblivious regression 0", "rf cart regression 0",
                                  "dt cart regression 0"])
def test_regressor_given_class_labels_loads_compiles_and_writes_them(name, labels):
    section, key, value = labels
    doc = json.loads(system_documents()[name])
    doc[section][key] = value
    model = wendlemoor.Model.deserialize(json.dumps(doc))
    assert model.task == "regression"
    written = json.loads(model.serialize())
    assert "class_order" not in written["output_schema"]
    # A boosted model keeps the labels as part of its training record and writes them there;
    # forests and single trees of regression have no place for them.
    assert written["training_metadata"].get("class_labels") == (value if name.startswith("gbm") else None)
    optimized = model.optimize_inference(physical_cores=1)
    loaded = wendlemoor.OptimizedModel.deserialize_compiled(optimized.serialize_compiled(), physical_cores=1)
    rows = probe_rows(written)
    assert bits(loaded.predict(rows)) == bits(optimized.predict(rows))
    assert bits(loaded.predict(rows)) == bits(model.predict(rows))
    with pytest.raises(ValueError, match="only available for classification"):
        loaded.predict_proba(rows)


@pytest.mark.parametrize("counts, refused", [
    ([U64_MAX - 1, 1], False),
    ([U64_MAX, 0], False),
    ([U64_MAX, 1], True),   # the total wraps to 0: probabilities [0, 0] before
    ([U64_MAX, 2], True),   # wraps to 1: [1.8e19, 2.0] before
    ([2**63, 2**63], True),
])
def test_class_counts_of_a_node_sum_to_at_most_2_64_minus_1(counts, refused):
    doc = json.loads(system_documents()["dt cart classification 2"])
    for node in trees(doc)[0]["nodes"]:
        node["stats"]["class_counts"] = counts
    text = json.dumps(doc)
    if refused:
        with pytest.raises(ValueError, match=r"^Invalid tree node: class counts of node \d+ sum beyond "
                                             r"18446744073709551615\.$"):
            wendlemoor.Model.deserialize(text)
        return
    model = wendlemoor.Model.deserialize(text)
    rows = probe_rows(doc)
    proba = model.predict_proba(rows)
    assert bits(proba) == bits(np.tile([float(c) / float(sum(counts)) for c in counts], (len(rows), 1)))
    optimized = model.optimize_inference(physical_cores=1)
    assert bits(optimized.predict_proba(rows)) == bits(proba)


# ---------------------------------------------------------------------------------------
# Artifacts whose bin bounds were overwritten where training never puts a non-finite value.

BOUND_KEY = b"\x6bupper_bound"  # the CBOR text "upper_bound"; a split's bound has a longer key
FLOAT_SIZES = {0xF9: 3, 0xFA: 5, 0xFB: 9}
NEGATIVE_NAN = struct.unpack(">d", bytes.fromhex("fff8000000000000"))[0]


@functools.cache
def system_artifacts():
    """Artifacts of every kind the module trains (single trees and ensembles), by name, with the
    (feature, bound count) of each numeric feature's bin list in the order the artifact holds
    the lists."""
    out = {}
    for name, x, y, options in training_sets():
        optimized = wendlemoor.train(x, y, **options).optimize_inference(physical_cores=1)
        lists = [(b["feature_index"], len(b["boundaries"]))
                 for b in json.loads(optimized.to_ir_json())["preprocessing"]["numeric_binning"]["features"]
                 if "boundaries" in b]
        data = optimized.serialize_compiled()
        assert data.count(BOUND_KEY) == sum(n for _, n in lists)
        out[name] = (data, lists)
    return out


def with_bound(data, index, value):
    """The artifact with its index-th bin bound (over every list, in order) replaced by value."""
    at = -1
    for _ in range(index + 1):
        at = data.index(BOUND_KEY, at + 1)
    at += len(BOUND_KEY)
    return data[:at] + b"\xfb" + struct.pack(">d", value) + data[at + FLOAT_SIZES[data[at]]:]


@st.composite
def artifacts_with_a_non_finite_bound(draw):
    name = draw(st.sampled_from(sorted(system_artifacts())))
    data, lists = system_artifacts()[name]
    k = draw(st.sampled_from([k for k, (_, n) in enumerate(lists) if n >= 3]))
    feature, n = lists[k]
    position = draw(st.sampled_from([0, 1, n - 2, n - 1]))
    value = draw(st.sampled_from([np.nan, NEGATIVE_NAN, np.inf, -np.inf]))
    return name, feature, position, 0 < position < n - 1, value, \
        with_bound(data, sum(m for _, m in lists[:k]) + position, value)


def ir_text_or_refusal(optimized, pretty):
    try:
        return optimized.to_ir_json(pretty=pretty), None
    except ValueError as error:
        return None, str(error)


@PROPERTY_SETTINGS
@given(artifacts_with_a_non_finite_bound())
def test_every_loaded_artifact_writes_ir_text_that_loads_or_refuses_it(case):
    name, feature, position, inner, value, data = case
    optimized = wendlemoor.OptimizedModel.deserialize_compiled(data, physical_cores=1)
    again = wendlemoor.OptimizedModel.deserialize_compiled(optimized.serialize_compiled(), physical_cores=1)
    assert again.serialize_compiled() == optimized.serialize_compiled()
    shown = "NaN" if np.isnan(value) else repr(float(value))
    for pretty in (False, True):
        text, refusal = ir_text_or_refusal(optimized, pretty)
        if inner:
            # Refused before anything is written, by both methods, naming the bound.
            hypothesis.event("refused")
            assert refusal == (f"Cannot write this model as IR JSON: the upper bound at position {position} of the "
                               f"bin list of feature {feature} is not finite ({shown}) and stands between finite "
                               "bounds, where JSON text cannot carry it. serialize_compiled keeps the model bit "
                               "for bit."), (name, refusal)
            with pytest.raises(ValueError, match="^Cannot write this model as IR JSON: "):
                optimized.serialize(pretty=pretty)
        else:
            # At an end of its list the bound is written as null and restored by its place.
            hypothesis.event("written")
            assert refusal is None, (name, refusal)
            assert wendlemoor.Model.deserialize(text).serialize(pretty=pretty)

"""OptimizedModel.serialize_compiled and deserialize_compiled: round trips of every model kind,
argument rules, refusals and the order of load failures."""
import os

import numpy as np
import pytest

import wendlemoor

KINDS = [
    (algorithm, tree_type, task)
    for algorithm in ("dt", "rf", "gbm")
    for tree_type in ("id3", "c45", "cart", "randomized", "oblivious")
    for task in ("classification", "regression")
    if not (tree_type in ("id3", "c45") and (task == "regression" or algorithm == "gbm"))
]


def make_data(n=400, seed=3):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 2, size=n).astype(float), rng.uniform(size=n)])
    return x


def targets(x, task, algorithm):
    if task == "regression":
        return x[:, 0] * 2.0 + x[:, 1] - x[:, 2]
    if algorithm == "gbm":
        return (x[:, 0] + x[:, 2] > 0.5).astype(float)
    return np.digitize(x[:, 0] + x[:, 1], [-0.5, 0.8]).astype(float)


def optimized(algorithm, tree_type, task, cores=None):
    x = make_data()
    y = targets(x, task, algorithm)
    model = wendlemoor.train(x, y, algorithm=algorithm, tree_type=tree_type, task=task, max_depth=5, n_trees=4,
                             seed=5, physical_cores=1)
    return model.optimize_inference(physical_cores=cores), x


def all_cores():
    return os.cpu_count() or 1


@pytest.mark.parametrize("algorithm,tree_type,task", KINDS)
def test_round_trip_predicts_bit_for_bit(algorithm, tree_type, task):
    o, x = optimized(algorithm, tree_type, task)
    data = o.serialize_compiled()
    assert isinstance(data, bytes) and data[:8] == b"WMCA\x01\x00\x01\x00"
    rows = np.concatenate([x, make_data(3000, seed=9)])  # enough rows for the pool
    for cores in (1, None):
        loaded = wendlemoor.OptimizedModel.deserialize_compiled(data, physical_cores=cores)
        assert type(loaded) is wendlemoor.OptimizedModel
        assert loaded.predict(rows).tobytes() == o.predict(rows).tobytes()
        if task == "classification":
            assert loaded.predict_proba(rows).tobytes() == o.predict_proba(rows).tobytes()
        assert loaded.algorithm == o.algorithm and loaded.tree_type == o.tree_type
    assert loaded.serialize_compiled() == data


def test_appended_bytes_are_never_read():
    o, x = optimized("gbm", "cart", "regression")
    data = o.serialize_compiled()
    loaded = wendlemoor.OptimizedModel.deserialize_compiled(data + b"\xfc\xff trailing")
    assert loaded.predict(x).tobytes() == o.predict(x).tobytes()


def test_string_labels_are_refused():
    x = make_data(60)
    y = np.where(x[:, 0] > 0, "yes", "no")
    o = wendlemoor.train(x, y).optimize_inference(physical_cores=1)
    with pytest.raises(ValueError) as info:
        o.serialize_compiled()
    assert str(info.value) == "Compiled serialization is not supported for models trained with string class labels."
    assert len(o.predict(x[:3])) == 3  # predictions still work


def test_arguments():
    o, _ = optimized("dt", "cart", "regression")
    data = o.serialize_compiled()
    with pytest.raises(TypeError):
        o.serialize_compiled(1)
    for wrong in (bytearray(data), memoryview(data), data.decode("latin-1"), None):
        with pytest.raises(TypeError, match="serialized"):
            wendlemoor.OptimizedModel.deserialize_compiled(wrong)

    class Sub(bytes):
        pass

    assert wendlemoor.OptimizedModel.deserialize_compiled(Sub(data)).predict([[0.1, 1.0, 0.2]]).shape == (1,)
    with pytest.raises(OverflowError):
        wendlemoor.OptimizedModel.deserialize_compiled(data, physical_cores=-1)
    with pytest.raises(TypeError, match="physical_cores"):
        wendlemoor.OptimizedModel.deserialize_compiled(data, physical_cores=1.5)
    wendlemoor.OptimizedModel.deserialize_compiled(serialized=data, physical_cores=10**6)
    assert wendlemoor.OptimizedModel.serialize_compiled.__doc__ in (None, "")
    assert wendlemoor.OptimizedModel.deserialize_compiled.__text_signature__ == "($cls, serialized, physical_cores=None)"
    assert wendlemoor.OptimizedModel.serialize_compiled.__text_signature__ == "($self)"


def test_failures_in_their_order():
    o, _ = optimized("dt", "cart", "regression")
    data = o.serialize_compiled()
    load = wendlemoor.OptimizedModel.deserialize_compiled
    cases = [
        (b"", "Compiled artifact is too short: expected at least 8 bytes, found 0."),
        (data[:7], "Compiled artifact is too short: expected at least 8 bytes, found 7."),
        (b"JUNK\x02\x00\x02\x00" + data[8:], "Compiled artifact has invalid magic bytes: [74, 85, 78, 75]."),
        (b"WMCA\x02\x00\x01\x00" + data[8:], "Unsupported compiled artifact version: 2."),
        (b"WMCA\x00\x01\x07\x00" + data[8:], "Unsupported compiled artifact version: 256."),
        (b"WMCA\x01\x00\x07\x00" + data[8:], "Unsupported compiled artifact backend: 7."),
        (data[:8], 'Failed to decode compiled artifact: Io(Error { kind: UnexpectedEof, message: '
                   '"failed to fill whole buffer" }).'),
        (data[:8] + b"\xfc", "Failed to decode compiled artifact: Syntax(0)."),
        (data[:8] + b"\xa0", 'Failed to decode compiled artifact: Semantic(None, "missing field `semantic_ir`").'),
    ]
    for artifact, text in cases:
        with pytest.raises(ValueError) as info:
            load(artifact, physical_cores=0)
        assert str(info.value) == text
    bad_ir = data.replace(b"ir_versione1.0.0", b"ir_versione9.0.0")
    assert bad_ir != data
    with pytest.raises(ValueError, match="9.0.0") as info:
        load(bad_ir, physical_cores=0)
    assert "physical cores" not in str(info.value)
    with pytest.raises(ValueError, match=r"^Requested 0 physical cores, but the available physical core count is \d+\.$"):
        load(data, physical_cores=0)


def test_truncated_and_changed_artifacts_are_refused_or_load():
    o, x = optimized("dt", "oblivious", "classification")
    data = o.serialize_compiled()
    for n in range(0, len(data), 7):
        with pytest.raises(ValueError):
            wendlemoor.OptimizedModel.deserialize_compiled(data[:n])
    for i in range(8, len(data), 5):
        changed = bytearray(data)
        changed[i] ^= 0xFF
        try:
            loaded = wendlemoor.OptimizedModel.deserialize_compiled(bytes(changed), physical_cores=1)
        except ValueError:
            continue
        try:
            loaded.predict(x[:5])
        except ValueError:
            pass

"""Prediction with a Table and input binning, through the module: every input form and both
model kinds must agree."""
import numpy as np
import pytest

import wendlemoor

X16 = np.arange(16, dtype=float).reshape(-1, 1)
Y16 = (X16[:, 0] >= 8).astype(float)


@pytest.fixture(scope="module")
def threshold_classifier():
    # One numeric feature 0..15, class x >= 8: a depth-1 tree splits between bins 7 and 8.
    return wendlemoor.train(X16, Y16, algorithm="dt", task="classification", max_depth=1, canaries=0)


def predictors(model):
    return [("Model", model), ("OptimizedModel 1 core", model.optimize_inference(physical_cores=1)),
            ("OptimizedModel 2 cores", model.optimize_inference(physical_cores=2))]


def test_table_with_extra_features_is_read_directly(threshold_classifier, fake_sparse):
    wide = np.hstack([X16, X16 * 3.0])
    table = wendlemoor.Table(wide)
    for name, predictor in predictors(threshold_classifier):
        np.testing.assert_array_equal(predictor.predict(table), Y16, err_msg=name)
        np.testing.assert_array_equal(predictor.predict_proba(table), predictor.predict_proba(X16),
                                      err_msg=name)
        # Only a Table is read on its first features; every other form keeps its exact count.
        for form in (wide, wide.tolist(), {"f0": X16[:, 0], "f1": X16[:, 0]},
                     fake_sparse((16, 2), [], [])):
            with pytest.raises(ValueError):
                predictor.predict(form)


def test_wider_table_keeps_the_binary_check_of_used_features():
    model, x = _binary_model()
    wide = np.column_stack([x, np.full(len(x), 0.5)])
    bad = wide.copy()
    bad[7, 2] = 0.5
    for name, predictor in predictors(model):
        np.testing.assert_array_equal(predictor.predict(wendlemoor.Table(wide)), predictor.predict(x),
                                      err_msg=name)
        with pytest.raises(ValueError, match=r"^Feature 2 at row 7 must be binary for inference, found 0\.5\.$"):
            predictor.predict(wendlemoor.Table(bad))


def _binary_model():
    # Features 0 and 2 binary, 1 and 3 numeric; a deep tree reads all four.
    rng = np.random.default_rng(5)
    x = np.column_stack([rng.integers(0, 2, 600), rng.normal(size=600), rng.integers(0, 2, 600),
                         np.round(rng.normal(size=600) * 40)]).astype(float)
    y = ((x[:, 0] + x[:, 2] + (x[:, 1] > 0) + (x[:, 3] > 3)) % 3).astype(float)
    return wendlemoor.train(x, y, algorithm="dt", task="classification", canaries=0), x


def _input_forms(x):
    yield "C array", np.ascontiguousarray(x)
    yield "F array", np.asfortranarray(x)
    yield "strided view", np.repeat(x, 2, axis=1)[:, ::2]
    yield "rows", x.tolist()
    yield "named", {f"f{i}": x[:, i].tolist() for i in range(x.shape[1])}


def test_first_bad_binary_value_is_the_lowest_row_of_the_lowest_feature():
    model, x = _binary_model()
    big = np.tile(x, (9, 1))[:5000].copy()  # several thousand rows: inputs may be cut in blocks
    big[4500, 0] = 2.0
    big[3000, 0] = -0.0
    big[100, 2] = 0.5
    message = "Feature 0 at row 3000 must be binary for inference, found -0."
    for name, predictor in predictors(model) + [("OptimizedModel 4 cores", model.optimize_inference(physical_cores=4))]:
        for form, data in _input_forms(big):
            with pytest.raises(ValueError) as info:
                predictor.predict(data)
            assert str(info.value) == message, (name, form)


def test_every_input_form_predicts_like_single_rows():
    model, x = _binary_model()
    rng = np.random.default_rng(8)
    big = np.tile(x, (8, 1))
    big[:, 1] += rng.normal(size=len(big)) * 0.01
    big[::7, 3] = np.nan
    big[::11, 3] = -0.0
    single = np.array([model.predict(big[i:i + 1])[0] for i in range(0, len(big), 97)])
    for name, predictor in predictors(model) + [("OptimizedModel 4 cores", model.optimize_inference(physical_cores=4))]:
        reference = predictor.predict(big)
        np.testing.assert_array_equal(reference[::97], single, err_msg=name)
        for form, data in _input_forms(big):
            np.testing.assert_array_equal(predictor.predict(data), reference, err_msg=f"{name} {form}")
        ints = np.round(big[:, [0, 2]]).astype(np.int64)
        np.testing.assert_array_equal(
            predictor.predict(np.column_stack([ints[:, 0], np.zeros(len(big), np.int64), ints[:, 1],
                                               np.zeros(len(big), np.int64)])),
            predictor.predict(np.column_stack([ints[:, 0], np.zeros(len(big)), ints[:, 1], np.zeros(len(big))])),
            err_msg=f"{name} int64")


def _differential_data():
    rng = np.random.default_rng(1)
    n = 1500
    x = rng.normal(size=(n, 5))
    x[:, 0] = (x[:, 0] > 0).astype(float)
    x[:, 4] = np.round(x[:, 4] * 3)
    targets = {
        "classes": np.digitize(x[:, 2] + x[:, 0], [-0.5, 0.7]).astype(float),
        "binary": ((x[:, 1] + x[:, 0] + rng.normal(size=n) * 0.5) > 0.3).astype(float),
        "values": x[:, 1] * 2 + x[:, 4] + rng.normal(size=n),
    }
    test = np.tile(rng.normal(size=(1000, 5)), (6, 1))[:5000]
    test[:, 0] = (test[:, 0] > 0).astype(float)
    test[:, 4] = np.round(test[:, 4] * 3)
    return x, targets, test


DIFFERENTIAL_CONFIGS = (
    [dict(algorithm="dt", task="classification", tree_type=t, y="classes")
     for t in ("id3", "c45", "cart", "randomized", "oblivious")]
    + [dict(algorithm="rf", task="classification", tree_type=t, y="classes", n_trees=4)
       for t in ("id3", "cart", "oblivious")]
    + [dict(algorithm=a, task="regression", tree_type=t, y="values", n_trees=6)
       for a in ("dt", "rf", "gbm") for t in ("cart", "randomized", "oblivious")]
    + [dict(algorithm="gbm", task="classification", tree_type=t, y="binary", n_trees=6)
       for t in ("cart", "oblivious")]
)


@pytest.mark.parametrize("config", DIFFERENTIAL_CONFIGS,
                         ids=lambda c: f"{c['algorithm']}-{c['task']}-{c['tree_type']}")
def test_optimized_model_agrees_with_the_model_at_every_size(config):
    x, targets, test = _differential_data()
    config = dict(config)
    y = targets[config.pop("y")]
    model = wendlemoor.train(x, y, canaries=0, **config)
    boosted = config["algorithm"] == "gbm"
    for cores in (1, 4):
        optimized = model.optimize_inference(physical_cores=cores)
        for n in (1, 2, 255, 256, 4097, 5000):
            data = test[:n]
            expected, got = model.predict(data), optimized.predict(data)
            if boosted and config["task"] == "regression":
                np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12)
            elif config["task"] == "classification":
                proba, optimized_proba = model.predict_proba(data), optimized.predict_proba(data)
                if boosted:
                    np.testing.assert_allclose(optimized_proba, proba, rtol=0, atol=1e-12)
                else:
                    np.testing.assert_array_equal(optimized_proba, proba)
                # Labels may differ only where the runtime's first-maximum rule and the
                # model's own rule part: all-zero rows, or an exact tie of a boosted [1 - p, p].
                reached = proba.max(axis=1) > 0
                if boosted:
                    reached &= proba[:, 1] != 0.5
                np.testing.assert_array_equal(got[reached], expected[reached])
            else:
                np.testing.assert_array_equal(got, expected)


# A child run with speculative store bypass disabled partitions its rows with the other kernel
# (chosen once per process): it must give the same bits as this process, whose bypass is as the
# test run found it. It disables the bypass before it imports the module.
STORE_BYPASS_CHILD = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
PR_GET_SPECULATION_CTRL, PR_SET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS = 52, 53, 0
PR_SPEC_PRCTL, PR_SPEC_DISABLE = 1, 4
state = libc.prctl(PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, 0, 0, 0)
if state < 0 or not state & PR_SPEC_PRCTL or libc.prctl(PR_SET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS,
                                                        PR_SPEC_DISABLE, 0, 0) != 0:
    print("no control")
    sys.exit(0)
import numpy as np
import wendlemoor
import store_bypass_cases
np.savez(sys.argv[1], **store_bypass_cases.predictions(sys.argv[2]))
print("ok")
"""

STORE_BYPASS_CASES = r"""
import numpy as np
import wendlemoor


def predictions(folder):
    data = np.load(folder + "/x.npy")
    out = {}
    for name in ("boosted", "forest", "tree"):
        model = wendlemoor.Model.deserialize(open(f"{folder}/{name}.json").read())
        for label, predictor in (("model", model), ("optimized-1", model.optimize_inference(physical_cores=1)),
                                 ("optimized-2", model.optimize_inference(physical_cores=2))):
            for n in (7, 256, 1000, 4097, len(data)):
                out[f"{name}-{label}-{n}"] = predictor.predict(data[:n])
                out[f"{name}-{label}-{n}-table"] = predictor.predict(wendlemoor.Table(data[:n]))
                if name != "forest":
                    out[f"{name}-{label}-{n}-proba"] = predictor.predict_proba(data[:n])
    return out
"""


def test_a_process_without_store_bypass_predicts_the_same_bits(tmp_path):
    import subprocess
    import sys

    from child_env import module_env

    rng = np.random.default_rng(7)
    x = rng.normal(size=(3000, 6))
    labels = ((np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + rng.normal(size=3000) * 0.3) > 0).astype(float)
    values = x[:, 3] * 2 + np.where(x[:, 4] > 0, x[:, 5], -x[:, 5])
    models = {
        "boosted": wendlemoor.train(x, labels, algorithm="gbm", task="classification", n_trees=30, max_depth=8, canaries=0),
        "forest": wendlemoor.train(x, values, algorithm="rf", task="regression", n_trees=8, canaries=0),
        "tree": wendlemoor.train(x, labels, algorithm="dt", task="classification", max_depth=12, canaries=0),
    }
    for name, model in models.items():
        (tmp_path / f"{name}.json").write_text(model.serialize())
    # Rows that real data holds: NaN of both signs, infinities, signed zeros, subnormals.
    test = rng.normal(size=(6000, 6))
    specials = np.array([np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -5e-324, 1e308])
    special = rng.random(test.shape) < 0.05
    test[special] = rng.choice(specials, size=int(special.sum()))
    np.save(tmp_path / "x.npy", test)
    (tmp_path / "store_bypass_cases.py").write_text(STORE_BYPASS_CASES)

    sys.path.insert(0, str(tmp_path))
    try:
        import store_bypass_cases
        expected = store_bypass_cases.predictions(str(tmp_path))
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("store_bypass_cases", None)

    env = module_env()
    env["PYTHONPATH"] = f"{tmp_path}:{env['PYTHONPATH']}"
    out = tmp_path / "child.npz"
    child = subprocess.run([sys.executable, "-c", STORE_BYPASS_CHILD, str(out), str(tmp_path)], env=env,
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    if child.stdout.strip() == "no control":
        pytest.skip("no process here may disable its store bypass (the processor, its hypervisor "
                    "or the kernel's boot options offer no control)")
    assert child.stdout.strip() == "ok", child.stdout + child.stderr
    got = np.load(out)
    assert sorted(got.files) == sorted(expected)
    for key, value in expected.items():
        assert got[key].dtype == value.dtype and got[key].shape == value.shape, key
        assert got[key].tobytes() == value.tobytes(), key

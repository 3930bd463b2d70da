#!/usr/bin/env python3
"""Fingerprints of every wendlemoor model the benchmarks train.

One line per model: a hash of `predict` and `predict_proba` on the training rows (the model's own and
its optimized form's), the OOB score and every attribute. Model internals are left out on purpose, so
that a change of representation keeps the fingerprint while any change of behaviour breaks it.

    PYTHONPATH=build .venv/bin/python bench/fingerprint.py            # 100,000 rows, 1 thread and all cores
    PYTHONPATH=build .venv/bin/python bench/fingerprint.py --rows 20000 --threads 1,4

Compare two runs with `diff`: the lines must be identical.
"""

from __future__ import annotations

import argparse
import hashlib
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import data  # noqa: E402
import suite  # noqa: E402
from run import physical_core_count  # noqa: E402


def _digest(h, value) -> None:
    if isinstance(value, np.ndarray):
        h.update(f"{value.dtype.str}{value.shape}".encode())
        h.update(np.ascontiguousarray(value).tobytes())
    else:
        h.update(repr(value).encode())


def _hash_call(fn, x) -> str:
    h = hashlib.sha256()
    try:
        _digest(h, np.asarray(fn(x)))
    except Exception as exc:  # a refusal (predict_proba of a regressor) is part of the behaviour
        _digest(h, f"{type(exc).__name__}: {exc}")
    return h.hexdigest()[:16]


def attributes(model) -> dict:
    out = {}
    for name in sorted(dir(model)):
        if name.startswith("_"):
            continue
        value = getattr(model, name)
        if callable(value):
            continue
        out[name] = value
    return out


def fingerprint(model, x, threads: int) -> str:
    attrs = attributes(model)
    h = hashlib.sha256(repr(sorted(attrs.items())).encode()).hexdigest()[:16]
    parts = [
        f"predict={_hash_call(model.predict, x)}",
        f"proba={_hash_call(model.predict_proba, x)}",
    ]
    optimized = model.optimize_inference(physical_cores=threads)
    parts.append(f"opt_predict={_hash_call(optimized.predict, x)}")
    parts.append(f"opt_proba={_hash_call(optimized.predict_proba, x)}")
    parts.append(f"oob={attrs.get('oob_score')!r}")
    parts.append(f"attrs={h}")
    return " ".join(parts)


def models(rows: int, seed: int, threads: int):
    """(name, x, y, train keyword arguments) of every benchmark model at `threads`."""
    d = data.ensure(rows, seed)
    x, y_cls, y_reg = data.load(d, "x_train", "y_cls_train", "y_reg_train")
    t = threads
    for c in (0, 2):
        dt = dict(algorithm="dt", tree_type="cart", max_depth=suite.TREE_DEPTH, canaries=c, physical_cores=t)
        yield f"tree c{c}", x, y_cls, dict(dt, task="classification", criterion="gini")
        yield f"tree_reg c{c}", x, y_reg, dict(dt, task="regression", criterion="mean")
        yield f"forest c{c}", x, y_cls, suite.wm_rf_kwargs(c, t, suite.forest_trees(t))
        yield f"boost c{c}", x, y_cls, suite.wm_gbm_kwargs(c, t)
    # The forest of the prediction workload (100 trees at every thread count), with its OOB score.
    yield "predict_forest c0", x, y_cls, suite.wm_rf_kwargs(0, t)
    yield "forest+oob c0", x, y_cls, dict(suite.wm_rf_kwargs(0, t, suite.forest_trees(t)), compute_oob=True)
    yield "boost_reg c0", x, y_reg, suite.wm_gbm_kwargs(0, t, regression=True)

    cname, xc, yc = data.real_classification()
    rname, xr, yr = data.real_regression()
    xc_tr, yc_tr, _, _ = data.split(xc, yc)
    xr_tr, yr_tr, _, _ = data.split(xr, yr)
    for c in (0, 2):
        dt = dict(algorithm="dt", tree_type="cart", max_depth=suite.TREE_DEPTH, canaries=c, physical_cores=t)
        yield f"real {cname} tree c{c}", xc_tr, yc_tr, dict(dt, task="classification")
        yield f"real {cname} forest c{c}", xc_tr, yc_tr, suite.wm_rf_kwargs(c, t)
        yield f"real {cname} forest+oob c{c}", xc_tr, yc_tr, dict(suite.wm_rf_kwargs(c, t), compute_oob=True)
        yield f"real {cname} boost c{c}", xc_tr, yc_tr, suite.wm_gbm_kwargs(c, t)
        yield f"real {rname} tree c{c}", xr_tr, yr_tr, dict(dt, task="regression")
        yield f"real {rname} boost c{c}", xr_tr, yr_tr, suite.wm_gbm_kwargs(c, t, regression=True)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, default=100_000, help="training rows of the synthetic set (default 100,000)")
    p.add_argument("--seed", type=int, default=20261214, help="seed of the synthetic data")
    p.add_argument("--threads", help="comma-separated thread counts (default: 1 and all physical cores, "
                   "at least 2, printed as t=1 and t=all)")
    args = p.parse_args()

    import wendlemoor

    # By default the lines name no core count, so the reference holds on any machine: results are
    # the same for every thread count, and at least 2 keeps the forest of the many-thread workloads
    # (a pool's count above the machine's is lowered to it).
    if args.threads:
        threads = [(int(t), t) for t in args.threads.split(",")]
    else:
        threads = [(1, "1"), (max(2, physical_core_count()), "all")]
    print(f"# rows={args.rows} seed={args.seed}", flush=True)
    for t, label in threads:
        for name, x, y, kw in models(args.rows, args.seed, t):
            model = wendlemoor.train(x, y, **kw)
            print(f"{name} t={label}: {fingerprint(model, x, t)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

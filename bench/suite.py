"""Workloads and the systems that run them.

Every system is a function `fn(ctx)` that does its untimed preparation and returns a `Job`: the timed
call, plus an optional quality function applied to the timed call's result. Prediction systems
instead return a list of finished records (they train once and time several predictions).

Nothing here imports a benchmarked library at module level: the worker of each library family
imports only its own library.
"""

from __future__ import annotations

import math
import re
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

N_TREES = 100
TREE_DEPTH = 8
BOOST_DEPTH = 6
BOOST_LEAVES = 63
LEARNING_RATE = 0.1
GOSS_TOP = 0.2
GOSS_OTHER = 0.1
LGB_MAX_BIN = 127
XGB_MAX_BIN = 128
HGB_MAX_BINS = 127
# scikit-learn's forest trains one single-threaded tree per job: 100 trees of depth 8 on a
# million rows take minutes on one core, so it trains this many trees per thread and its time is
# scaled to 100 trees (trees are independent, so the cost is linear in their number).
SKLEARN_RF_TREES_PER_THREAD = 4
# One-thread forests train this many trees (every system alike): a hundred single-threaded trees on a
# million rows would take several minutes per run and per system.
FOREST_TREES_ONE_THREAD = 10


def forest_trees(threads: int) -> int:
    return FOREST_TREES_ONE_THREAD if threads == 1 else N_TREES


class Missing(Exception):
    """The benchmarked piece does not exist (yet) in the module under test."""


_MISSING_TEXT = re.compile(r"not (yet )?(implemented|supported|available)", re.IGNORECASE)


def classify_exception(exc: BaseException) -> tuple[str, str]:
    """Map an exception of a system to (status, message): missing pieces are not failures."""
    text = f"{type(exc).__name__}: {exc}".strip()
    if isinstance(exc, Missing):
        return "missing", str(exc)
    if isinstance(exc, (ImportError, NotImplementedError)):
        return "missing", text
    if isinstance(exc, AttributeError) and _from_module_under_test(getattr(exc, "obj", None)):
        return "missing", text
    if _MISSING_TEXT.search(str(exc)):
        return "missing", text
    return "error", text


def _from_module_under_test(obj: Any) -> bool:
    if obj is None:
        return False
    if getattr(obj, "__name__", None) == "wendlemoor":
        return True
    return (type(obj).__module__ or "").startswith("wendlemoor")


def need(obj: Any, name: str) -> Any:
    """Attribute of the module under test, or Missing."""
    try:
        return getattr(obj, name)
    except AttributeError:
        owner = getattr(obj, "__name__", type(obj).__name__)
        raise Missing(f"{owner}.{name} does not exist") from None


def ceil_fraction(n_features: int) -> float:
    """Per-split feature fraction giving exactly floor(sqrt(n)) columns to a library that rounds
    n * fraction up (scikit-learn's histogram boosting): the largest fraction that does."""
    k = max(1, int(math.floor(math.sqrt(n_features))))
    f = k / n_features
    while math.ceil(f * n_features) > k:
        f = math.nextafter(f, 0.0)
    return f


def sqrt_fraction(n_features: int) -> float:
    """Per-node feature fraction equal to floor(sqrt(n)) columns (a hair above, so that libraries
    that truncate n * fraction land on the same count)."""
    k = max(1, int(math.floor(math.sqrt(n_features))))
    return min(1.0, (k + 1e-6) / n_features)


# ----------------------------------------------------------------------------------------------
# Context, jobs and records


@dataclass
class Ctx:
    threads: int
    physical: int
    arrays: Callable[[str], np.ndarray]
    quality: bool = True
    reps: int = 3
    extra: dict = field(default_factory=dict)

    def a(self, name: str) -> np.ndarray:
        return self.arrays(name)


@dataclass
class Job:
    run: Callable[[], Any]
    quality: Callable[[Any], dict] | None = None
    # Multiplies the measured time (a partial run scaled to the full workload).
    time_scale: float = 1.0
    note: str = ""
    # Trees of the trained model (time per tree is reported beside the time).
    trees: int | None = None


def classification_quality(proba_pos: np.ndarray | None, labels: np.ndarray | None, y: np.ndarray) -> dict:
    from sklearn.metrics import roc_auc_score

    q = {}
    if proba_pos is not None:
        q["auc"] = float(roc_auc_score(y, proba_pos))
    if labels is not None:
        q["accuracy"] = float(np.mean(np.asarray(labels, dtype=np.float64) == y))
    return q


def rmse(pred: np.ndarray, y: np.ndarray) -> dict:
    pred = np.asarray(pred, dtype=np.float64)
    return {"rmse": float(np.sqrt(np.mean((pred - y) ** 2)))}


# ----------------------------------------------------------------------------------------------
# wendlemoor


def _wm():
    import wendlemoor

    return wendlemoor


def wm_train(x, y, **kw):
    return need(_wm(), "train")(x, y, **kw)


def wm_classifier_quality(model, x, y) -> dict:
    proba = labels = None
    errors = []
    try:
        proba = np.asarray(need(model, "predict_proba")(x))[:, 1]
    except Exception as exc:  # quality is best effort; the timing stands on its own
        errors.append(classify_exception(exc)[1])
    try:
        labels = need(model, "predict")(x)
    except Exception as exc:
        errors.append(classify_exception(exc)[1])
    q = classification_quality(proba, labels, y)
    if errors:
        q["quality_note"] = "; ".join(errors)
    return q


def wm_regressor_quality(model, x, y) -> dict:
    try:
        return rmse(need(model, "predict")(x), y)
    except Exception as exc:
        return {"quality_note": classify_exception(exc)[1]}


_TBB_LIMITS: list = []


def limit_tbb_threads(threads: int) -> None:
    """Caps oneTBB at `threads` for the rest of this process (each measurement runs in its own
    forked child): `Table(...)` has no thread setting and builds on every physical core, so
    fewer threads are set the way a oneTBB program would, with a global_control of
    max_allowed_parallelism (its C++ entry point, called through ctypes)."""
    import ctypes

    class GlobalControl(ctypes.Structure):  # tbb::detail::d1::global_control
        _fields_ = [("value", ctypes.c_size_t), ("reserved", ctypes.c_ssize_t), ("param", ctypes.c_int)]

    lib = ctypes.CDLL("libtbb.so.12")
    create = getattr(lib, "_ZN3tbb6detail2r16createERNS0_2d114global_controlE")
    control = GlobalControl(threads, 0, 0)  # parameter 0: max_allowed_parallelism
    create(ctypes.byref(control))
    _TBB_LIMITS.append(control)  # in force while it lives


def wm_table(canaries: int):
    def fn(ctx: Ctx) -> Job:
        table_cls = need(_wm(), "Table")
        x, y = ctx.a("x_train"), ctx.a("y_cls_train")
        if ctx.threads < ctx.physical:
            limit_tbb_threads(ctx.threads)
        return Job(run=lambda: table_cls(x, y, canaries=canaries))

    return fn


def wm_dt(canaries: int, regression: bool):
    def fn(ctx: Ctx) -> Job:
        x = ctx.a("x_train")
        y = ctx.a("y_reg_train" if regression else "y_cls_train")
        xt = ctx.a("x_test")
        yt = ctx.a("y_reg_test" if regression else "y_cls_test")
        kw = dict(
            algorithm="dt",
            task="regression" if regression else "classification",
            tree_type="cart",
            criterion="mean" if regression else "gini",
            canaries=canaries,
            max_depth=TREE_DEPTH,
            physical_cores=ctx.threads,
        )
        quality = (lambda m: wm_regressor_quality(m, xt, yt)) if regression else (lambda m: wm_classifier_quality(m, xt, yt))
        return Job(run=lambda: wm_train(x, y, **kw), quality=quality)

    return fn


def wm_rf_kwargs(canaries: int, threads: int, n_trees: int = N_TREES) -> dict:
    return dict(
        algorithm="rf",
        task="classification",
        tree_type="cart",
        criterion="gini",
        canaries=canaries,
        n_trees=n_trees,
        max_depth=TREE_DEPTH,
        max_features="sqrt",
        seed=1,
        physical_cores=threads,
    )


def wm_gbm_kwargs(canaries: int, threads: int, regression: bool = False) -> dict:
    return dict(
        algorithm="gbm",
        task="regression" if regression else "classification",
        tree_type="cart",
        canaries=canaries,
        n_trees=N_TREES,
        max_depth=BOOST_DEPTH,
        learning_rate=LEARNING_RATE,
        top_gradient_fraction=GOSS_TOP,
        other_gradient_fraction=GOSS_OTHER,
        seed=1,
        physical_cores=threads,
    )


def wm_gbm_all_rows_kwargs(canaries: int, threads: int) -> dict:
    """Boosting on every row of every round (no GOSS), as XGBoost and scikit-learn boost."""
    return dict(wm_gbm_kwargs(canaries, threads), top_gradient_fraction=1.0, other_gradient_fraction=0.0)


def wm_rf(canaries: int):
    def fn(ctx: Ctx) -> Job:
        x, y, xt, yt = ctx.a("x_train"), ctx.a("y_cls_train"), ctx.a("x_test"), ctx.a("y_cls_test")
        kw = wm_rf_kwargs(canaries, ctx.threads, forest_trees(ctx.threads))
        return Job(run=lambda: wm_train(x, y, **kw), quality=lambda m: wm_classifier_quality(m, xt, yt), note=_trees_note(ctx.threads),
                   trees=forest_trees(ctx.threads))

    return fn


def wm_gbm(canaries: int):
    def fn(ctx: Ctx) -> Job:
        x, y, xt, yt = ctx.a("x_train"), ctx.a("y_cls_train"), ctx.a("x_test"), ctx.a("y_cls_test")
        kw = wm_gbm_kwargs(canaries, ctx.threads)
        return Job(run=lambda: wm_train(x, y, **kw), quality=lambda m: wm_classifier_quality(m, xt, yt))

    return fn


def wm_gbm_all_rows(canaries: int):
    def fn(ctx: Ctx) -> Job:
        x, y, xt, yt = ctx.a("x_train"), ctx.a("y_cls_train"), ctx.a("x_test"), ctx.a("y_cls_test")
        kw = wm_gbm_all_rows_kwargs(canaries, ctx.threads)
        return Job(run=lambda: wm_train(x, y, **kw), quality=lambda m: wm_classifier_quality(m, xt, yt))

    return fn


def wm_tree_count(model, fallback: int) -> int:
    for name in ("n_trees", "tree_count"):
        try:
            v = getattr(model, name)
            v = v() if callable(v) else v
            if isinstance(v, int) and v > 0:
                return v
        except Exception:
            pass
    return fallback


# ----------------------------------------------------------------------------------------------
# LightGBM


def lgb_dataset_params(threads: int) -> dict:
    return {"max_bin": LGB_MAX_BIN, "num_threads": threads, "verbose": -1}


def lgb_table(all_rows: bool):
    """LightGBM's Dataset: bin bounds from its default 200,000-row sample, or (all_rows) from
    every row, which gives exact quantile bins as wendlemoor's are."""

    def fn(ctx: Ctx) -> Job:
        import lightgbm as lgb

        x, y = ctx.a("x_train"), ctx.a("y_cls_train")
        params = lgb_dataset_params(ctx.threads)
        if all_rows:
            params["bin_construct_sample_cnt"] = int(x.shape[0])
        return Job(run=lambda: lgb.Dataset(x, label=y, params=params, free_raw_data=True).construct())

    return fn


def lgb_rf_params(threads: int, n_features: int) -> dict:
    return dict(
        objective="binary",
        boosting="rf",
        bagging_fraction=0.632,
        bagging_freq=1,
        feature_fraction_bynode=sqrt_fraction(n_features),
        max_depth=TREE_DEPTH,
        num_leaves=2**TREE_DEPTH,
        min_data_in_leaf=1,
        min_sum_hessian_in_leaf=1e-3,
        max_bin=LGB_MAX_BIN,
        num_threads=threads,
        seed=1,
        verbose=-1,
    )


def lgb_goss_params(threads: int, n_features: int, regression: bool = False) -> dict:
    return dict(
        objective="regression" if regression else "binary",
        boosting="gbdt",
        data_sample_strategy="goss",
        top_rate=GOSS_TOP,
        other_rate=GOSS_OTHER,
        max_depth=BOOST_DEPTH,
        num_leaves=BOOST_LEAVES,
        learning_rate=LEARNING_RATE,
        feature_fraction_bynode=sqrt_fraction(n_features),
        min_data_in_leaf=1,
        min_sum_hessian_in_leaf=1e-3,
        lambda_l2=1.0,
        max_bin=LGB_MAX_BIN,
        num_threads=threads,
        seed=1,
        verbose=-1,
    )


def _trees_note(threads: int) -> str:
    n = forest_trees(threads)
    return "" if n == N_TREES else f"{n} trees"


def lgb_fit(params: dict, x, y, rounds: int = N_TREES):
    import lightgbm as lgb

    ds = lgb.Dataset(x, label=y, params={"max_bin": params["max_bin"], "verbose": -1})
    return lgb.train(params, ds, num_boost_round=rounds)


def lgb_rf(ctx: Ctx) -> Job:
    x, y, xt, yt = ctx.a("x_train"), ctx.a("y_cls_train"), ctx.a("x_test"), ctx.a("y_cls_test")
    params = lgb_rf_params(ctx.threads, x.shape[1])

    def quality(b):
        p = b.predict(xt, num_threads=ctx.threads)
        return classification_quality(p, (p > 0.5).astype(np.float64), yt)

    n = forest_trees(ctx.threads)
    return Job(run=lambda: lgb_fit(params, x, y, rounds=n), quality=quality, note=_trees_note(ctx.threads), trees=n)


def lgb_one_tree_params(threads: int) -> dict:
    """One round of learning rate 1: a single histogram tree of depth 8 (256 leaves) grown
    leaf-wise to the same limits as a depth-8 tree, without regularisation."""
    return dict(
        objective="binary",
        learning_rate=1.0,
        num_leaves=2**TREE_DEPTH,
        max_depth=TREE_DEPTH,
        lambda_l2=0.0,
        min_data_in_leaf=1,
        min_sum_hessian_in_leaf=0.0,
        max_bin=LGB_MAX_BIN,
        num_threads=threads,
        seed=1,
        verbose=-1,
    )


def lgb_one_tree(ctx: Ctx) -> Job:
    x, y, xt, yt = ctx.a("x_train"), ctx.a("y_cls_train"), ctx.a("x_test"), ctx.a("y_cls_test")
    params = lgb_one_tree_params(ctx.threads)

    def quality(b):
        p = b.predict(xt, num_threads=ctx.threads)
        return classification_quality(p, (p > 0.5).astype(np.float64), yt)

    return Job(run=lambda: lgb_fit(params, x, y, rounds=1), quality=quality)


def lgb_goss(ctx: Ctx) -> Job:
    x, y, xt, yt = ctx.a("x_train"), ctx.a("y_cls_train"), ctx.a("x_test"), ctx.a("y_cls_test")
    params = lgb_goss_params(ctx.threads, x.shape[1])

    def quality(b):
        p = b.predict(xt, num_threads=ctx.threads)
        return classification_quality(p, (p > 0.5).astype(np.float64), yt)

    return Job(run=lambda: lgb_fit(params, x, y), quality=quality)


# ----------------------------------------------------------------------------------------------
# XGBoost


def xgb_table(ctx: Ctx) -> Job:
    import xgboost as xgb

    x, y = ctx.a("x_train"), ctx.a("y_cls_train")
    return Job(run=lambda: xgb.QuantileDMatrix(x, label=y, max_bin=XGB_MAX_BIN, nthread=ctx.threads))


def xgb_params(threads: int, n_features: int, regression: bool = False) -> dict:
    return dict(
        tree_method="hist",
        objective="reg:squarederror" if regression else "binary:logistic",
        max_depth=BOOST_DEPTH,
        eta=LEARNING_RATE,
        max_bin=XGB_MAX_BIN,
        colsample_bynode=sqrt_fraction(n_features),
        min_child_weight=1e-3,
        reg_lambda=1.0,
        nthread=threads,
        seed=1,
        verbosity=0,
    )


def xgb_fit(params: dict, x, y):
    import xgboost as xgb

    d = xgb.QuantileDMatrix(x, label=y, max_bin=params["max_bin"], nthread=params["nthread"])
    return xgb.train(params, d, num_boost_round=N_TREES)


def xgb_boost(ctx: Ctx) -> Job:
    x, y, xt, yt = ctx.a("x_train"), ctx.a("y_cls_train"), ctx.a("x_test"), ctx.a("y_cls_test")
    params = xgb_params(ctx.threads, x.shape[1])

    def quality(b):
        p = b.inplace_predict(xt)
        return classification_quality(p, (p > 0.5).astype(np.float64), yt)

    return Job(run=lambda: xgb_fit(params, x, y), quality=quality)


# ----------------------------------------------------------------------------------------------
# scikit-learn


def _limit_openmp(threads: int):
    from threadpoolctl import threadpool_limits

    return threadpool_limits(limits=threads)


def sk_dt(regression: bool):
    def fn(ctx: Ctx) -> Job:
        from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

        x = ctx.a("x_train")
        y = ctx.a("y_reg_train" if regression else "y_cls_train")
        xt = ctx.a("x_test")
        yt = ctx.a("y_reg_test" if regression else "y_cls_test")
        if regression:
            return Job(
                run=lambda: DecisionTreeRegressor(max_depth=TREE_DEPTH, random_state=0).fit(x, y),
                quality=lambda m: rmse(m.predict(xt), yt),
            )
        return Job(
            run=lambda: DecisionTreeClassifier(max_depth=TREE_DEPTH, random_state=0).fit(x, y),
            quality=lambda m: classification_quality(m.predict_proba(xt)[:, 1], m.predict(xt), yt),
        )

    return fn


def sklearn_rf_trees(threads: int) -> int:
    return min(forest_trees(threads), SKLEARN_RF_TREES_PER_THREAD * threads)


def sk_rf(ctx: Ctx) -> Job:
    from sklearn.ensemble import RandomForestClassifier

    x, y, xt, yt = ctx.a("x_train"), ctx.a("y_cls_train"), ctx.a("x_test"), ctx.a("y_cls_test")
    full = forest_trees(ctx.threads)
    trees = sklearn_rf_trees(ctx.threads)
    model = lambda: RandomForestClassifier(  # noqa: E731
        n_estimators=trees, max_depth=TREE_DEPTH, max_features="sqrt", n_jobs=ctx.threads, random_state=0
    ).fit(x, y)
    note = _trees_note(ctx.threads) if trees == full else f"{trees} trees trained, time scaled to {full}; quality of {trees} trees"
    return Job(
        run=model,
        quality=lambda m: classification_quality(m.predict_proba(xt)[:, 1], m.predict(xt), yt),
        time_scale=full / trees,
        note=note,
        trees=full,
    )


def hgb_model(threads: int, n_features: int, regression: bool = False):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    cls = HistGradientBoostingRegressor if regression else HistGradientBoostingClassifier
    return cls(
        max_iter=N_TREES,
        learning_rate=LEARNING_RATE,
        max_depth=BOOST_DEPTH,
        max_leaf_nodes=BOOST_LEAVES,
        max_bins=HGB_MAX_BINS,
        l2_regularization=1.0,
        min_samples_leaf=1,
        max_features=ceil_fraction(n_features),
        early_stopping=False,
        random_state=0,
    )


def sk_hgb(ctx: Ctx) -> Job:
    x, y, xt, yt = ctx.a("x_train"), ctx.a("y_cls_train"), ctx.a("x_test"), ctx.a("y_cls_test")

    def run():
        with _limit_openmp(ctx.threads):
            return hgb_model(ctx.threads, x.shape[1]).fit(x, y)

    def quality(m):
        with _limit_openmp(ctx.threads):
            return classification_quality(m.predict_proba(xt)[:, 1], m.predict(xt), yt)

    return Job(run=run, quality=quality)


# ----------------------------------------------------------------------------------------------
# Prediction workloads: each system trains once (untimed, all physical cores) and times predictions
# at every requested thread count. They return finished records.


def time_reps(ctx: Ctx, fn: Callable[[], Any], measure_memory) -> tuple[list[float], float | None, Any]:
    """Run fn ctx.reps times; return the times, the largest peak-memory delta and the last result."""
    times, peak, result = [], None, None
    for _ in range(ctx.reps):
        result = None
        with measure_memory() as mem:
            t0 = time.perf_counter()
            result = fn()
            times.append(time.perf_counter() - t0)
        if mem.peak_mb is not None:
            peak = mem.peak_mb if peak is None else max(peak, mem.peak_mb)
    return times, peak, result


def predict_record(label, threads, times, peak, rows, trees, note="", extra=None):
    med = float(np.median(times))
    rec = {
        "label": label,
        "threads": threads,
        "status": "ok",
        "times": times,
        "peak_mb": peak,
        "rows_per_s": rows / med if med > 0 else None,
        "trees": trees,
        "note": "; ".join(x for x in (note, f"{trees} trees" if trees and trees > 1 else "") if x),
    }
    if trees:
        rec["ns_per_row_tree"] = med * 1e9 / (rows * trees)
    if extra:
        rec.update(extra)
    return rec


def fail_record(label, threads, exc) -> dict:
    status, msg = classify_exception(exc)
    return {"label": label, "threads": threads, "status": status, "message": msg}


class PredictFamily:
    """Train once (untimed), then time predictions. `measure` alone also serves a model that the
    matching training workload has just trained, so that it need not be trained twice."""

    def __init__(self, train: Callable[[Ctx], Any], measure: Callable[..., list[dict]], labels: Callable[[list[int]], list[tuple[str, int]]]):
        self.train = train
        self.measure = measure
        self.labels = labels

    def __call__(self, ctx: Ctx, thread_list: list[int], measure_memory) -> list[dict]:
        try:
            model = self.train(ctx)
        except Exception as exc:
            return [fail_record(label, t, exc) for label, t in self.labels(thread_list)]
        return self.measure(model, ctx, thread_list, measure_memory)


def wm_predict_family(train_kw: Callable[[int], dict], y_name: str, prefix: str, fallback_trees: int) -> PredictFamily:
    """Model.predict (calling thread only) and OptimizedModel.predict (per thread count)."""
    label_m = f"{prefix} Model.predict"
    label_o = f"{prefix} OptimizedModel.predict"

    def train(ctx: Ctx):
        return wm_train(ctx.a("x_train"), ctx.a(y_name), **train_kw(ctx.physical))

    def measure(model, ctx: Ctx, thread_list: list[int], measure_memory) -> list[dict]:
        x = ctx.a("x_train")
        rows = x.shape[0]
        trees = wm_tree_count(model, fallback_trees)
        out = []
        base = None
        try:
            times, peak, base = time_reps(ctx, lambda: need(model, "predict")(x), measure_memory)
            out.append(predict_record(label_m, 1, times, peak, rows, trees, note="calling thread only"))
        except Exception as exc:
            out.append(fail_record(label_m, 1, exc))
        for t in thread_list:
            try:
                t0 = time.perf_counter()
                opt = need(model, "optimize_inference")(physical_cores=t)
                build = time.perf_counter() - t0
                times, peak, res = time_reps(ctx, lambda: need(opt, "predict")(x), measure_memory)
                extra = {"optimize_s": build}
                if base is not None:
                    extra["agree"] = float(np.mean(np.asarray(res) == np.asarray(base)))
                out.append(predict_record(label_o, t, times, peak, rows, trees, extra=extra))
                del opt, res
            except Exception as exc:
                out.append(fail_record(label_o, t, exc))
        return out

    return PredictFamily(train, measure, lambda tl: [(label_m, 1)] + [(label_o, t) for t in tl])


def lgb_predict_family(params_fn, y_name: str, label: str, rounds: int = N_TREES) -> PredictFamily:
    def train(ctx: Ctx):
        x = ctx.a("x_train")
        return lgb_fit(params_fn(ctx.physical, x.shape[1]), x, ctx.a(y_name), rounds=rounds)

    def measure(booster, ctx: Ctx, thread_list: list[int], measure_memory) -> list[dict]:
        x = ctx.a("x_train")
        trees = booster.num_trees()
        out = []
        for t in thread_list:
            times, peak, _ = time_reps(ctx, lambda: booster.predict(x, num_threads=t), measure_memory)
            out.append(predict_record(label, t, times, peak, x.shape[0], trees))
        return out

    return PredictFamily(train, measure, lambda tl: [(label, t) for t in tl])


def _xgb_train(ctx: Ctx):
    x = ctx.a("x_train")
    return xgb_fit(xgb_params(ctx.physical, x.shape[1]), x, ctx.a("y_cls_train"))


def _xgb_measure(booster, ctx: Ctx, thread_list: list[int], measure_memory) -> list[dict]:
    x = ctx.a("x_train")
    trees = booster.num_boosted_rounds()
    out = []
    for t in thread_list:
        booster.set_param({"nthread": t})
        times, peak, _ = time_reps(ctx, lambda: booster.inplace_predict(x), measure_memory)
        out.append(predict_record("XGBoost inplace_predict", t, times, peak, x.shape[0], trees))
    return out


xgb_predict_family = PredictFamily(_xgb_train, _xgb_measure, lambda tl: [("XGBoost inplace_predict", t) for t in tl])


def _sk_dt_train(ctx: Ctx):
    from sklearn.tree import DecisionTreeClassifier

    return DecisionTreeClassifier(max_depth=TREE_DEPTH, random_state=0).fit(ctx.a("x_train"), ctx.a("y_cls_train"))


def _sk_dt_measure(model, ctx: Ctx, thread_list: list[int], measure_memory) -> list[dict]:
    x = ctx.a("x_train")
    times, peak, _ = time_reps(ctx, lambda: model.predict(x), measure_memory)
    return [predict_record("scikit-learn predict", 1, times, peak, x.shape[0], 1, note="single-threaded")]


sk_dt_predict_family = PredictFamily(_sk_dt_train, _sk_dt_measure, lambda tl: [("scikit-learn predict", 1)])


# ----------------------------------------------------------------------------------------------
# Model files: each system trains the forest and the boosted model of the training workloads once
# (untimed, at most 4 threads) and times, on the calling thread, writing them (text and binary
# forms), loading them back, and loading them up to a first prediction of one row.

# Every row compares its time per tree with the wendlemoor row of the same model kind and operation.
IO_REFERENCE = {
    "write": "to_ir_json()",
    "load": "Model.deserialize(json)",
    "first prediction": "deserialize_compiled() + predict(1 row)",
}


def io_record(label, group, op, times, peak, trees, nbytes, note=""):
    med = float(np.median(times))
    return {
        "label": label,
        "threads": 1,
        "status": "ok",
        "times": times,
        "peak_mb": peak,
        "trees": trees,
        "bytes": nbytes,
        "bytes_per_tree": nbytes / trees if trees else None,
        "us_per_tree": med * 1e6 / trees if trees else None,
        "group": group,
        "op": op,
        "ref_label": io_ref(group, op),
        "note": note,
    }


def io_ref(group: str, op: str = "write") -> str:
    return f"wendlemoor {group} {IO_REFERENCE[op]}"


def _size(value) -> int:
    return len(value) if isinstance(value, (str, bytes, bytearray)) else 0


def _io_measure(ctx: Ctx, measure_memory, label: str, group: str, trees_of, train, ops, note="") -> list[dict]:
    """ops: (name, op, prepare, call): prepare(model) builds the input untimed, call(input) is timed.
    Bytes are those written (write) or read (load, first prediction)."""
    try:
        model = train(ctx)
        trees = trees_of(model)
    except Exception as exc:
        return [fail_record(f"{label} {name}", 1, exc) for name, *_ in ops]
    out = []
    for name, op, prepare, call in ops:
        try:
            arg = prepare(model)
            times, peak, result = time_reps(ctx, lambda: call(arg), measure_memory)
            nbytes = _size(result) if op == "write" else _size(arg)
            out.append(io_record(f"{label} {name}", group, op, times, peak, trees, nbytes, note))
            del result
        except Exception as exc:
            out.append(fail_record(f"{label} {name}", 1, exc))
    return out


def _io_threads(ctx: Ctx) -> int:
    """Training is not timed here: a few threads keep OpenMP peers from stalling on a busy machine."""
    return min(ctx.physical, 4)


def _one_row(ctx: Ctx):
    return np.ascontiguousarray(ctx.a("x_train")[:1])


def wm_io(ctx: Ctx, thread_list: list[int], measure_memory) -> list[dict]:
    x, y = ctx.a("x_train"), ctx.a("y_cls_train")
    row = _one_row(ctx)
    model_type = lambda: need(_wm(), "Model")  # noqa: E731
    optimized_type = lambda: need(_wm(), "OptimizedModel")  # noqa: E731
    compiled = lambda m: need(need(m, "optimize_inference")(), "serialize_compiled")()  # noqa: E731
    same = lambda m: m  # noqa: E731
    ops = [
        ("to_ir_json()", "write", same, lambda m: need(m, "to_ir_json")()),
        ("to_ir_json(pretty=True)", "write", same, lambda m: need(m, "to_ir_json")(pretty=True)),
        ("serialize_compiled()", "write", lambda m: need(m, "optimize_inference")(),
         lambda o: need(o, "serialize_compiled")()),
        ("Model.deserialize(json)", "load", lambda m: need(m, "serialize")(),
         lambda s: need(model_type(), "deserialize")(s)),
        ("deserialize_compiled()", "load", compiled, lambda b: need(optimized_type(), "deserialize_compiled")(b)),
        ("Model.deserialize(json) + predict(1 row)", "first prediction", lambda m: need(m, "serialize")(),
         lambda s: need(model_type(), "deserialize")(s).predict(row)),
        ("deserialize_compiled() + predict(1 row)", "first prediction", compiled,
         lambda b: need(optimized_type(), "deserialize_compiled")(b).predict(row)),
    ]
    trees = lambda m: wm_tree_count(m, N_TREES)  # noqa: E731
    out = _io_measure(ctx, measure_memory, "wendlemoor forest", "forest", trees,
                      lambda c: wm_train(x, y, **wm_rf_kwargs(0, _io_threads(c))), ops)
    out += _io_measure(ctx, measure_memory, "wendlemoor boosted", "boosted", trees,
                       lambda c: wm_train(x, y, **wm_gbm_kwargs(0, _io_threads(c))), ops)
    return out


def lgb_io(ctx: Ctx, thread_list: list[int], measure_memory) -> list[dict]:
    import lightgbm as lgb

    x, y = ctx.a("x_train"), ctx.a("y_cls_train")
    row = _one_row(ctx)
    text = lambda b: b.model_to_string()  # noqa: E731
    ops = [
        ("model_to_string()", "write", lambda b: b, lambda b: b.model_to_string()),
        ("model_from_string()", "load", text, lambda s: lgb.Booster(model_str=s)),
        ("model_from_string() + predict(1 row)", "first prediction", text,
         lambda s: lgb.Booster(model_str=s).predict(row)),
    ]
    trees = lambda b: b.num_trees()  # noqa: E731
    out = _io_measure(ctx, measure_memory, "LightGBM forest", "forest", trees,
                      lambda c: lgb_fit(lgb_rf_params(_io_threads(c), x.shape[1]), x, y), ops)
    out += _io_measure(ctx, measure_memory, "LightGBM boosted", "boosted", trees,
                       lambda c: lgb_fit(lgb_goss_params(_io_threads(c), x.shape[1]), x, y), ops)
    return out


def xgb_forest_fit(threads: int, x, y):
    """XGBoost's random forest: one round of N_TREES parallel trees of depth 8 on 63.2% row samples."""
    import xgboost as xgb

    params = dict(xgb_params(threads, x.shape[1]), max_depth=TREE_DEPTH, eta=1.0, subsample=0.632,
                  num_parallel_tree=N_TREES)
    d = xgb.QuantileDMatrix(x, label=y, max_bin=XGB_MAX_BIN, nthread=threads)
    return xgb.train(params, d, num_boost_round=1)


def xgb_io(ctx: Ctx, thread_list: list[int], measure_memory) -> list[dict]:
    import xgboost as xgb

    x, y = ctx.a("x_train"), ctx.a("y_cls_train")
    row = _one_row(ctx)

    def load(raw):
        b = xgb.Booster()
        b.load_model(bytearray(raw))
        return b

    raw = lambda kind: lambda b: b.save_raw(kind)  # noqa: E731
    ops = [
        ('save_raw("json")', "write", lambda b: b, lambda b: b.save_raw("json")),
        ('save_raw("ubj")', "write", lambda b: b, lambda b: b.save_raw("ubj")),
        ("load_model(json)", "load", raw("json"), load),
        ("load_model(ubj)", "load", raw("ubj"), load),
        ("load_model(json) + inplace_predict(1 row)", "first prediction", raw("json"),
         lambda r: load(r).inplace_predict(row)),
        ("load_model(ubj) + inplace_predict(1 row)", "first prediction", raw("ubj"),
         lambda r: load(r).inplace_predict(row)),
    ]
    trees = lambda b: len(b.get_dump())  # noqa: E731
    out = _io_measure(ctx, measure_memory, "XGBoost forest", "forest", trees,
                      lambda c: xgb_forest_fit(_io_threads(c), x, y), ops)
    out += _io_measure(ctx, measure_memory, "XGBoost boosted", "boosted", trees,
                       lambda c: xgb_fit(xgb_params(_io_threads(c), x.shape[1]), x, y), ops)
    return out


# ----------------------------------------------------------------------------------------------
# Node tables: each system trains the forest and the boosted model of the training workloads once
# (untimed, at most 4 threads, canaries=0) and times turning every node of every tree into one data
# frame on the calling thread: wendlemoor `to_dataframe()`, the peers' `trees_to_dataframe()`.


def introspect_family(family: str):
    def ref(group: str) -> str:
        return f"wendlemoor {group} to_dataframe()"

    def fn(ctx: Ctx, thread_list: list[int], measure_memory) -> list[dict]:
        x, y = ctx.a("x_train"), ctx.a("y_cls_train")
        # Training is not timed here: a few threads keep OpenMP peers from stalling on a busy machine.
        p, nf = min(ctx.physical, 4), x.shape[1]
        if family == "wendlemoor":
            name, call = "to_dataframe()", lambda m: need(m, "to_dataframe")()
            trees_of = lambda m: wm_tree_count(m, N_TREES)  # noqa: E731
            models = [("forest", lambda: wm_train(x, y, **wm_rf_kwargs(0, p))),
                      ("boosted", lambda: wm_train(x, y, **wm_gbm_kwargs(0, p)))]
        elif family == "lightgbm":
            name, call, trees_of = "trees_to_dataframe()", lambda b: b.trees_to_dataframe(), lambda b: b.num_trees()
            models = [("forest", lambda: lgb_fit(lgb_rf_params(p, nf), x, y)),
                      ("boosted", lambda: lgb_fit(lgb_goss_params(p, nf), x, y))]
        else:
            name, call = "trees_to_dataframe()", lambda b: b.trees_to_dataframe()
            trees_of = lambda b: len(b.get_dump())  # noqa: E731
            models = [("forest", lambda: xgb_forest_fit(p, x, y)), ("boosted", lambda: xgb_fit(xgb_params(p, nf), x, y))]
        out = []
        for group, train in models:
            label = f"{SYSTEM_LABELS[family]} {group} {name}"
            try:
                model = train()
                trees = trees_of(model)
                times, peak, frame = time_reps(ctx, lambda: call(model), measure_memory)
                med = float(np.median(times))
                out.append({"label": label, "threads": 1, "status": "ok", "times": times, "peak_mb": peak,
                            "rows_per_s": len(frame) / med if med > 0 else None, "trees": trees,
                            "ref_label": ref(group), "note": f"{len(frame):,} table rows, {trees} trees"})
            except Exception as exc:
                out.append(fail_record(label, 1, exc))
        return out

    return fn


# ----------------------------------------------------------------------------------------------
# Real data (bundled with scikit-learn): quality figures, one record per model kind


def real_family(family: str, canaries: int | None = None):
    def fn(ctx: Ctx, thread_list: list[int], measure_memory) -> list[dict]:
        import data

        out = []
        cname, xc, yc = data.real_classification()
        rname, xr, yr = data.real_regression()
        xc_tr, yc_tr, xc_te, yc_te = data.split(xc, yc)
        xr_tr, yr_tr, xr_te, yr_te = data.split(xr, yr)
        # One thread: the sets are tiny, and a team of threads would only measure scheduling.
        t = 1
        label = SYSTEM_LABELS[family] if canaries is None else f"wendlemoor (canaries={canaries})"

        def add(model_kind, dataset, train_fn, quality_fn):
            rec = {"label": label, "threads": t, "model": model_kind, "dataset": dataset}
            try:
                t0 = time.perf_counter()
                m = train_fn()
                rec["times"] = [time.perf_counter() - t0]
                rec.update(quality_fn(m))
                rec["status"] = "ok"
            except Exception as exc:
                rec["status"], rec["message"] = classify_exception(exc)
            out.append(rec)

        cq = lambda proba_fn, label_fn: (lambda m: classification_quality(proba_fn(m), label_fn(m), yc_te))  # noqa: E731
        fc, fr = xc.shape[1], xr.shape[1]
        if family == "wendlemoor":
            wq = lambda m: wm_classifier_quality(m, xc_te, yc_te)  # noqa: E731
            rq = lambda m: wm_regressor_quality(m, xr_te, yr_te)  # noqa: E731
            dt = dict(algorithm="dt", tree_type="cart", max_depth=TREE_DEPTH, canaries=canaries, physical_cores=t)
            add("tree (depth 8)", cname, lambda: wm_train(xc_tr, yc_tr, task="classification", **dt), wq)
            add("forest (100 x depth 8)", cname, lambda: wm_train(xc_tr, yc_tr, **wm_rf_kwargs(canaries, t)), wq)
            add("boosting (100 x depth 6)", cname, lambda: wm_train(xc_tr, yc_tr, **wm_gbm_kwargs(canaries, t)), wq)
            add("tree (depth 8)", rname, lambda: wm_train(xr_tr, yr_tr, task="regression", **dt), rq)
            add(
                "boosting (100 x depth 6)",
                rname,
                lambda: wm_train(xr_tr, yr_tr, **wm_gbm_kwargs(canaries, t, regression=True)),
                rq,
            )
        elif family == "sklearn":
            from sklearn.ensemble import RandomForestClassifier
            from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

            skq = cq(lambda m: m.predict_proba(xc_te)[:, 1], lambda m: m.predict(xc_te))
            add("tree (depth 8)", cname, lambda: DecisionTreeClassifier(max_depth=TREE_DEPTH, random_state=0).fit(xc_tr, yc_tr), skq)
            add(
                "forest (100 x depth 8)",
                cname,
                lambda: RandomForestClassifier(
                    n_estimators=N_TREES, max_depth=TREE_DEPTH, max_features="sqrt", n_jobs=t, random_state=0
                ).fit(xc_tr, yc_tr),
                skq,
            )
            add("tree (depth 8)", rname, lambda: DecisionTreeRegressor(max_depth=TREE_DEPTH, random_state=0).fit(xr_tr, yr_tr), lambda m: rmse(m.predict(xr_te), yr_te))
            with _limit_openmp(t):
                add("boosting (100 x depth 6)", cname, lambda: hgb_model(t, fc).fit(xc_tr, yc_tr), skq)
                add("boosting (100 x depth 6)", rname, lambda: hgb_model(t, fr, regression=True).fit(xr_tr, yr_tr), lambda m: rmse(m.predict(xr_te), yr_te))
        elif family == "lightgbm":
            lq = cq(lambda m: m.predict(xc_te), lambda m: (m.predict(xc_te) > 0.5).astype(np.float64))
            add("forest (100 x depth 8)", cname, lambda: lgb_fit(lgb_rf_params(t, fc), xc_tr, yc_tr), lq)
            add("boosting (100 x depth 6)", cname, lambda: lgb_fit(lgb_goss_params(t, fc), xc_tr, yc_tr), lq)
            add(
                "boosting (100 x depth 6)",
                rname,
                lambda: lgb_fit(lgb_goss_params(t, fr, regression=True), xr_tr, yr_tr),
                lambda m: rmse(m.predict(xr_te), yr_te),
            )
        elif family == "xgboost":
            xq = cq(lambda m: m.inplace_predict(xc_te), lambda m: (m.inplace_predict(xc_te) > 0.5).astype(np.float64))
            add("boosting (100 x depth 6)", cname, lambda: xgb_fit(xgb_params(t, fc), xc_tr, yc_tr), xq)
            add(
                "boosting (100 x depth 6)",
                rname,
                lambda: xgb_fit(xgb_params(t, fr, regression=True), xr_tr, yr_tr),
                lambda m: rmse(m.inplace_predict(xr_te), yr_te),
            )
        return out

    return fn


# ----------------------------------------------------------------------------------------------
# Registry

SYSTEM_LABELS = {
    "wendlemoor": "wendlemoor",
    "lightgbm": "LightGBM",
    "xgboost": "XGBoost",
    "sklearn": "scikit-learn",
}

OURS = "wendlemoor (canaries=0)"
OURS_DEFAULT = "wendlemoor (canaries=2)"


@dataclass
class System:
    key: str
    family: str  # which worker runs it: wendlemoor, lightgbm, xgboost, sklearn
    label: str
    fn: Callable
    threaded: bool = True  # False: one measurement stands for every thread count
    settings: str = ""


@dataclass
class Workload:
    name: str
    title: str
    kind: str  # "train" (timed job per thread count and rep), "predict" (records), "real" (quality)
    systems: list[System]
    reference: str  # label of the record the ratios divide by
    description: str = ""
    data: tuple[str, ...] = ()


def _wm_variants(make, what: str, threaded=True) -> list[System]:
    return [
        System("wendlemoor-c2", "wendlemoor", OURS_DEFAULT, make(2), threaded, f"{what}, canaries=2 (default)"),
        System("wendlemoor-c0", "wendlemoor", OURS, make(0), threaded, f"{what}, canaries=0"),
    ]


WORKLOADS: dict[str, Workload] = {}


# Prediction workload -> the training workload whose all-cores run trains the same models.
PREDICT_FROM = {"predict": "boost", "predict_tree": "tree", "predict_forest": "forest"}


def _add(w: Workload):
    WORKLOADS[w.name] = w


_add(
    Workload(
        "table",
        "Data preparation: features + target to a binned training set",
        "train",
        _wm_variants(lambda c: wm_table(c), "`wendlemoor.Table(x, y, canaries=c)` (exact rank bins from every row, at most 128; built on every physical core, fewer threads set by oneTBB's global_control in the measuring process)")
        + [
            System("lightgbm", "lightgbm", "LightGBM", lgb_table(False), True, "`lightgbm.Dataset(x, label=y, params={max_bin: 127, num_threads: t}).construct()` (bin bounds from its default 200,000-row sample)"),
            System("lightgbm-all-rows", "lightgbm", "LightGBM (bins from all rows)", lgb_table(True), True, "the same with `bin_construct_sample_cnt` = all rows (exact bin bounds, like wendlemoor's)"),
            System("xgboost", "xgboost", "XGBoost", xgb_table, True, "`xgboost.QuantileDMatrix(x, label=y, max_bin=128, nthread=t)`"),
        ],
        OURS,
    )
)
_add(
    Workload(
        "tree",
        "One classification tree, cart, depth 8",
        "train",
        _wm_variants(lambda c: wm_dt(c, False), "`train(x, y, algorithm='dt', task='classification', tree_type='cart', criterion='gini', max_depth=8, physical_cores=t)`")
        + [
            System("sklearn", "sklearn", "scikit-learn", sk_dt(False), False, "`DecisionTreeClassifier(max_depth=8)` (exact splits on float32, single-threaded)"),
            System("lightgbm", "lightgbm", "LightGBM (one round)", lgb_one_tree, True, "one histogram tree: `lightgbm.train(..., num_boost_round=1)` with learning_rate 1, num_leaves 256, max_depth 8, lambda_l2 0, min_data_in_leaf 1, min_sum_hessian_in_leaf 0, max_bin 127 (binary logistic loss: the tree of the first gradient step)"),
        ],
        OURS,
    )
)
_add(
    Workload(
        "tree_reg",
        "One regression tree, cart, depth 8",
        "train",
        _wm_variants(lambda c: wm_dt(c, True), "`train(x, y, algorithm='dt', task='regression', tree_type='cart', criterion='mean', max_depth=8, physical_cores=t)`")
        + [System("sklearn", "sklearn", "scikit-learn", sk_dt(True), False, "`DecisionTreeRegressor(max_depth=8)` (exact splits, single-threaded)")],
        OURS,
    )
)
_add(
    Workload(
        "forest",
        f"Random forest, 100 trees of depth 8 ({FOREST_TREES_ONE_THREAD} at one thread), sqrt features per node",
        "train",
        _wm_variants(lambda c: wm_rf(c), "`train(x, y, algorithm='rf', n_trees=100 (10 at one thread), max_depth=8, max_features='sqrt', seed=1, physical_cores=t)` (bootstrap samples; forests never see canary columns, but the table is built with them)")
        + [
            System("sklearn", "sklearn", "scikit-learn", sk_rf, True, f"`RandomForestClassifier(n_estimators=100, max_depth=8, max_features='sqrt', n_jobs=t)`: trains {SKLEARN_RF_TREES_PER_THREAD} trees per thread, time scaled to the tree count of the others"),
            System("lightgbm", "lightgbm", "LightGBM", lgb_rf, True, "`boosting='rf'`, 100 iterations (10 at one thread), max_depth 8, num_leaves 256, bagging_fraction 0.632 (without replacement) every iteration, feature_fraction_bynode = floor(sqrt(28))/28, min_data_in_leaf 1, max_bin 127"),
        ],
        OURS,
    )
)
_add(
    Workload(
        "boost",
        "Gradient boosting with GOSS, 100 rounds of depth 6, learning rate 0.1, binary logistic loss",
        "train",
        _wm_variants(lambda c: wm_gbm(c), "`train(x, y, algorithm='gbm', n_trees=100, max_depth=6, learning_rate=0.1, top_gradient_fraction=0.2, other_gradient_fraction=0.1, seed=1, physical_cores=t)` (GOSS in every round; max_features 'auto' = floor(sqrt(columns)) per node, canary columns counted)")
        + [
            System("lightgbm", "lightgbm", "LightGBM", lgb_goss, True, "`data_sample_strategy='goss'`, top_rate 0.2, other_rate 0.1, max_depth 6, num_leaves 63, learning_rate 0.1, lambda_l2 1, min_data_in_leaf 1, min_sum_hessian_in_leaf 1e-3, feature_fraction_bynode = floor(sqrt(28))/28, max_bin 127. LightGBM skips GOSS for the first 1/learning_rate = 10 rounds (every row), so it does more work than ours in those rounds"),
        ],
        OURS,
    )
)
_add(
    Workload(
        "boost_all",
        "Gradient boosting on every row, 100 rounds of depth 6, learning rate 0.1, binary logistic loss",
        "train",
        _wm_variants(lambda c: wm_gbm_all_rows(c), "`train(..., top_gradient_fraction=1, other_gradient_fraction=0)`, otherwise as in `boost`: every row in every round")
        + [
            System("xgboost", "xgboost", "XGBoost", xgb_boost, True, "`tree_method='hist'`, max_depth 6, eta 0.1, lambda 1, min_child_weight 1e-3, colsample_bynode = floor(sqrt(28))/28, max_bin 128, QuantileDMatrix (every row every round)"),
            System("sklearn", "sklearn", "scikit-learn", sk_hgb, True, "`HistGradientBoostingClassifier(max_iter=100, learning_rate=0.1, max_depth=6, max_leaf_nodes=63, max_bins=127, l2_regularization=1, min_samples_leaf=1, max_features=5/28, early_stopping=False)` (max_features rounded up by scikit-learn: exactly 5 columns), OpenMP threads limited to t (every row every round)"),
        ],
        OURS,
    )
)
_add(
    Workload(
        "predict",
        "Prediction of the boosted models (100 trees of depth 6) on the training rows",
        "predict",
        [
            System("wendlemoor-c0", "wendlemoor", "wendlemoor (canaries=0)", wm_predict_family(lambda t: wm_gbm_kwargs(0, t), "y_cls_train", "wendlemoor (canaries=0)", N_TREES), True, "model of the boosting workload with canaries=0; `Model.predict(x)` (calling thread), `model.optimize_inference(physical_cores=t).predict(x)`"),
            System("wendlemoor-c2", "wendlemoor", "wendlemoor (canaries=2)", wm_predict_family(lambda t: wm_gbm_kwargs(2, t), "y_cls_train", "wendlemoor (canaries=2)", N_TREES), True, "as above with the default canaries=2 (boosting may stop early when a canary wins the root)"),
            System("lightgbm", "lightgbm", "LightGBM predict", lgb_predict_family(lgb_goss_params, "y_cls_train", "LightGBM predict"), True, "`booster.predict(x, num_threads=t)` (probabilities)"),
            System("xgboost", "xgboost", "XGBoost inplace_predict", xgb_predict_family, True, "`booster.set_param(nthread=t); booster.inplace_predict(x)` (probabilities)"),
        ],
        "wendlemoor (canaries=0) OptimizedModel.predict",
    )
)
_add(
    Workload(
        "predict_tree",
        "Prediction of one depth-8 classification tree on the training rows",
        "predict",
        [
            System("wendlemoor-c0", "wendlemoor", "wendlemoor (canaries=0)", wm_predict_family(lambda t: dict(algorithm="dt", task="classification", tree_type="cart", max_depth=TREE_DEPTH, canaries=0, physical_cores=t), "y_cls_train", "wendlemoor (canaries=0)", 1), True, "tree of the one-tree workload (canaries=0)"),
            System("sklearn", "sklearn", "scikit-learn predict", sk_dt_predict_family, False, "`DecisionTreeClassifier(max_depth=8).predict(x)`"),
        ],
        "wendlemoor (canaries=0) Model.predict",
    )
)
_add(
    Workload(
        "predict_forest",
        "Prediction of the 100-tree forest (depth 8) on the training rows",
        "predict",
        [
            System("wendlemoor-c0", "wendlemoor", "wendlemoor (canaries=0)", wm_predict_family(lambda t: wm_rf_kwargs(0, t), "y_cls_train", "wendlemoor (canaries=0)", N_TREES), True, "forest of the forest workload (canaries=0)"),
            System("lightgbm", "lightgbm", "LightGBM predict", lgb_predict_family(lgb_rf_params, "y_cls_train", "LightGBM predict", rounds=N_TREES), True, "random-forest booster of the forest workload, `predict(x, num_threads=t)`"),
        ],
        "wendlemoor (canaries=0) OptimizedModel.predict",
    )
)
_add(Workload("introspect", "Node tables of the 100-tree forest and the 100-round boosted model (calling thread)", "predict", [System(f, f, SYSTEM_LABELS[f], introspect_family(f), False, "models of the forest and boosting workloads (canaries=0); " + ("`model.to_dataframe()` (polars)" if f == "wendlemoor" else "`booster.trees_to_dataframe()` (pandas)")) for f in ("wendlemoor", "lightgbm", "xgboost")], "wendlemoor boosted to_dataframe()"))
_add(
    Workload(
        "io",
        "Model files: the 100-tree forest and the 100-round boosted model written, loaded, and loaded up to a first prediction (calling thread)",
        "io",
        [
            System("wendlemoor-c0", "wendlemoor", "wendlemoor", wm_io, False, "models of the forest and boosting workloads with canaries=0; `to_ir_json()` (compact and pretty), `optimize_inference().serialize_compiled()`; `Model.deserialize(text)`, `OptimizedModel.deserialize_compiled(bytes)` (all physical cores), each also followed by `predict` of one row"),
            System("lightgbm", "lightgbm", "LightGBM", lgb_io, False, "random-forest and GOSS boosters of the forest and boosting workloads; `booster.model_to_string()`, `lightgbm.Booster(model_str=text)` (its text is also its only model file), then `predict` of one row"),
            System("xgboost", "xgboost", "XGBoost", xgb_io, False, "booster of the boosting workload and a forest (one round of 100 parallel trees, depth 8, subsample 0.632); `booster.save_raw('json')` and `save_raw('ubj')`, `Booster().load_model(bytearray(raw))`, then `inplace_predict` of one row"),
        ],
        io_ref("boosted"),
    )
)
_add(
    Workload(
        "real",
        "Quality on real data bundled with scikit-learn (breast cancer: AUC/accuracy; diabetes: RMSE), 30% held out",
        "real",
        [
            System("wendlemoor-c2", "wendlemoor", OURS_DEFAULT, real_family("wendlemoor", 2), True, "same settings as the synthetic workloads, canaries=2"),
            System("wendlemoor-c0", "wendlemoor", OURS, real_family("wendlemoor", 0), True, "canaries=0"),
            System("sklearn", "sklearn", "scikit-learn", real_family("sklearn"), True, "DecisionTree*, RandomForestClassifier (100 trees), HistGradientBoosting*"),
            System("lightgbm", "lightgbm", "LightGBM", real_family("lightgbm"), True, "rf and GOSS settings as above"),
            System("xgboost", "xgboost", "XGBoost", real_family("xgboost"), True, "hist settings as above"),
        ],
        OURS,
    )
)

"""What one case of the stop explorer (stop_explorer.py) tries, drawn from its seed alone: a public
call with its input kind and size, and the stops: each a moment (a share of the call's CPU time)
and what the handler then does. Also the saved models the cases load. A case's timing varies from
run to run; what it tries does not (stop_case.py builds the same inputs from the same seed).
Whatever changes a draw changes what the seeds found so far try."""

import json
import random
from pathlib import Path

# How often each call comes.
CALLS = {"train": 30, "table": 15, "predict": 30, "save": 8, "load": 6, "optimize": 3, "nodes": 8}

# What train and Table take as x, with how often each comes (a dict of named columns is refused
# there: rarely drawn).
TRAIN_INPUTS = {
    "float64": 6, "float32": 3, "int8": 2, "int16": 2, "int64": 2, "uint8": 2, "uint16": 2, "bool": 2,
    "rows": 6, "columns": 1, "pandas": 3, "polars": 3, "lazy": 2, "arrow": 3, "csr": 2, "csc": 2, "coo": 2,
}
# Prediction also takes Tables and dicts of named columns (lists or NumPy arrays).
PREDICT_INPUTS = dict(TRAIN_INPUTS, columns=5, **{"numpy columns": 4, "table": 3})
# Inputs of 0/1 values only, whose models are trained on such features.
SPARSE_INPUTS = {"csr", "csc", "coo"}
BINARY_INPUTS = SPARSE_INPUTS | {"bool"}
# Inputs a handler may change: Python lists and dicts.
MUTABLE_INPUTS = {"rows", "columns", "numpy columns"}

# What a handler does to a list or dict it reaches, by the container.
ROW_MUTATIONS = ["clear", "shrink", "replace rows", "clear inner rows"]
COLUMN_MUTATIONS = ["drop column", "clear column", "shorten column"]
TARGET_MUTATIONS = ["clear", "shrink", "replace labels"]

# Seconds of CPU a call is drawn to take, its rows chosen by a rough cost per row measured on an
# x86-64 core of 2026 (a case reports what its call took).
TARGETS = [0.5, 1.0, 1.5, 2.0, 3.0]
# Values of x at most (half that for Python lists and dicts, whose values are objects): the
# inputs of three cases at once stay within a few hundred megabytes.
MOST_VALUES = 8_000_000

# CPU seconds per row of 8 features: the tree's own work (one tree, no canaries), or a prediction
# on each saved model.
TRAIN_COST = {"cart": 4.5e-7, "randomized": 4.5e-7, "oblivious": 1e-6, "id3": 1.1e-6, "c45": 1.4e-6}
TABLE_COST = 5e-7
SPARSE_COST = 7e-7
PREDICT_COST = {"forest": 1.2e-6, "boosted": 1e-6, "regressor": 1e-6, "binary": 5e-7, "strings": 2e-7}
# Absolute error's split search grows faster than the rows: seconds = MEDIAN_AT * (rows / 25,000)**1.46.
MEDIAN_AT = 0.56

# Models saved by the runner for saving, loading and node tables: each call of about a second.
SAVED_FOR_CALLS = ["forest250", "boosted1000", "deep"]


def make_plan(seed):
    """The call, its input and its stops, drawn from the seed."""
    r = random.Random(seed)
    call = r.choices(list(CALLS), list(CALLS.values()))[0]
    plan = {"seed": seed, "call": call, "target": r.choice(TARGETS)}
    {"train": plan_train, "table": plan_table, "predict": plan_predict, "save": plan_save, "load": plan_load,
     "optimize": plan_optimize, "nodes": plan_nodes}[call](r, plan)
    mutable = mutable_parts(plan)
    stops = []
    for _ in range(r.randint(1, 3)):
        # Half anywhere in the call, half in its first quarter, most of those in its first
        # hundredths, where its inputs are converted.
        share = round(r.uniform(0.01, 0.97) if r.random() < 0.5 else 0.0005 * 500 ** r.random(), 4)
        kinds = ["raise", "nothing"] + (["mutate"] if mutable else [])
        kind = r.choices(kinds, [5, 2, 3][:len(kinds)])[0]
        stop = {"share": share, "action": kind}
        if kind == "mutate":
            target = r.choice(mutable)
            stop["target"] = target
            stop["how"] = r.choice(
                TARGET_MUTATIONS if target == "y" else ROW_MUTATIONS if plan["x"] == "rows" else COLUMN_MUTATIONS)
        stops.append(stop)
    plan["stops"] = stops
    return plan


def draw(r, weights):
    return r.choices(list(weights), list(weights.values()))[0]


def plan_x(r, plan, kinds, cost_per_row):
    """Draws x's kind, its features and its rows for the plan's target time."""
    kind = plan["x"] = draw(r, kinds)
    if kind in SPARSE_INPUTS:
        # A 0/1 matrix of 64 columns, a tenth of them set: the trees of 64 columns cost many
        # times those of 8 numeric ones.
        plan["features"] = 64
        cost_per_row = SPARSE_COST + (0 if plan["call"] == "table" else cost_per_row * 35)
    else:
        plan["features"] = r.choice([4, 8, 16])
        cost_per_row *= plan["features"] / 8
    plan["rows"] = bounded_rows(plan, cost_per_row)


def bounded_rows(plan, cost_per_row):
    """Rows for the plan's target time, within the values an input may hold."""
    most = MOST_VALUES // (2 if plan["x"] in MUTABLE_INPUTS else 1)
    return max(1000, min(int(plan["target"] / cost_per_row), most // plan["features"]))


def plan_train(r, plan):
    algorithm = plan["algorithm"] = r.choice(["dt", "dt", "rf", "gbm"])
    task = plan["task"] = r.choice(["classification", "regression"])
    types = ["cart", "randomized", "oblivious"] + (["id3", "c45"] if task == "classification" and algorithm != "gbm" else [])
    plan["tree_type"] = r.choice(types)
    if algorithm == "gbm":
        plan["criterion"] = "auto"
    else:
        plan["criterion"] = r.choice(["gini", "entropy", "auto"] if task == "classification" else ["mean", "median", "auto"])
    # Two classes (all boosting takes), three, or more than 64, which take another way through
    # the label sort.
    plan["classes"] = 2 if task == "regression" or algorithm == "gbm" else r.choice([2, 3, 100])
    plan["canaries"] = 0 if algorithm == "rf" else r.choice([0, 2])
    plan["trees"] = 1 if algorithm == "dt" else r.choice([10, 20, 50])
    plan["max_depth"] = r.choice([None, 6, 12])
    cost = TRAIN_COST[plan["tree_type"]] * (1 + plan["canaries"] / 2)
    # A forest's tree sees a third of the columns at each node; a round of boosting about a tree.
    cost *= {"dt": 1, "rf": 0.35, "gbm": 0.25}[algorithm] * plan["trees"]
    cost *= {None: 1, 6: 0.8, 12: 1.5}[plan["max_depth"]] * (2 if plan["classes"] == 100 else 1)
    plan_x(r, plan, TRAIN_INPUTS, cost)
    if plan["criterion"] == "median":
        # Rows for the target time under absolute error's faster growth.
        # (a tree of another type or with canaries costs more as a cart tree does).
        times = plan["trees"] * (0.4 if algorithm == "rf" else 1) * (1 + plan["canaries"] / 2)
        times *= TRAIN_COST[plan["tree_type"]] / TRAIN_COST["cart"]
        plan["rows"] = max(1000, min(plan["rows"], int(25_000 * (plan["target"] / MEDIAN_AT / times) ** (1 / 1.46))))
    # NumPy's numbers, a list of them, or (classification only) NumPy's texts, or an object whose
    # tolist() gives a list of texts the handler may reach (read as a series' labels).
    plan["y"] = r.choice(["numpy", "list"] + (["strings", "string list"] if task == "classification" else []))
    plan["physical_cores"] = r.choice([None, 1])


def plan_table(r, plan):
    plan_x(r, plan, TRAIN_INPUTS, TABLE_COST)
    plan["task"] = r.choice(["classification", "regression", "none"])
    plan["classes"] = r.choice([2, 3, 100]) if plan["task"] == "classification" else 2
    plan["y"] = "none" if plan["task"] == "none" else r.choice(["numpy", "list"])
    plan["bins"] = r.choice([None, None, 16, 128])
    plan["canaries"] = r.choice([0, 2])


def plan_predict(r, plan):
    plan["on"] = r.choice(["Model", "OptimizedModel"])
    if plan["on"] == "OptimizedModel":
        plan["physical_cores"] = r.choice([None, 1])
    kind = draw(r, PREDICT_INPUTS)
    if kind in BINARY_INPUTS:
        plan["model"] = "binary"
    else:
        plan["model"] = r.choice(["forest", "boosted", "regressor", "strings"])
    plan["method"] = r.choice(["predict", "predict_proba"]) if plan["model"] != "regressor" else "predict"
    plan["x"] = kind
    # The 0/1 model reads 64 features, the others 8.
    plan["features"] = 64 if plan["model"] == "binary" else 8
    plan["rows"] = bounded_rows(plan, PREDICT_COST[plan["model"]] + (SPARSE_COST if kind in SPARSE_INPUTS else 0))


def plan_save(r, plan):
    plan["model"] = r.choice(SAVED_FOR_CALLS)
    plan["method"] = r.choice(["serialize", "to_ir_json", "to_ir_json pretty", "serialize_compiled",
                               "OptimizedModel.serialize", "OptimizedModel.to_ir_json"])


def plan_load(r, plan):
    plan["model"] = r.choice(SAVED_FOR_CALLS)
    plan["method"] = r.choice(["Model.deserialize", "OptimizedModel.deserialize_compiled"])
    plan["physical_cores"] = r.choice([None, 1])


def plan_optimize(r, plan):
    plan["model"] = r.choice(SAVED_FOR_CALLS)
    plan["physical_cores"] = r.choice([None, 1])


def plan_nodes(r, plan):
    plan["on"] = r.choice(["Model", "OptimizedModel"])
    methods = ["to_dataframe", "to_dataframe one tree", "tree_structure", "tree_prediction_stats"]
    plan["method"] = r.choice(methods)
    # The query of one tree takes long only on the big tree.
    plan["model"] = r.choice(SAVED_FOR_CALLS) if plan["method"] == "to_dataframe" else "deep"


def mutable_parts(plan):
    """What of the plan's input a handler may change: "x", "y" (a list of labels)."""
    parts = ["x"] if plan.get("x") in MUTABLE_INPUTS else []
    if plan.get("y") in ("list", "string list"):
        parts.append("y")
    return parts


def step(plan):
    """The step a plan exercises, without its moments: what a failure is grouped by."""
    call = plan["call"]
    if call == "train":
        return (f"train {plan['algorithm']}/{plan['tree_type']}/{plan['criterion']} {plan['task']}"
                + (f" {plan['classes']} classes" if plan["task"] == "classification" else "")
                + f", x {plan['x']}, y {plan['y']}")
    if call == "table":
        return f"Table, x {plan['x']}, y {plan['y']}"
    if call == "predict":
        return f"{plan['on']}.{plan['method']} on {plan['model']}, x {plan['x']}"
    if call == "optimize":
        return f"optimize_inference of {plan['model']}"
    on = plan.get("on", "")
    return f"{on + '.' if on else ''}{plan['method']} of {plan['model']}"


def describe_stop(stop):
    text = f"at {stop['share'] * 100:.2f}% of its CPU time, "
    if stop["action"] == "raise":
        return text + "raise KeyboardInterrupt"
    if stop["action"] == "nothing":
        return text + "a handler that does nothing"
    return text + f"a handler that changes {stop['target']}: {stop['how']}"


def describe(plan):
    details = {k: v for k, v in plan.items() if k not in ("seed", "stops", "call")}
    lines = [f"seed {plan['seed']}: {step(plan)}", "  " + json.dumps(details)]
    lines += [f"  stop {k}: {describe_stop(stop)}" for k, stop in enumerate(plan["stops"])]
    return "\n".join(lines)


# ------------------------------------------------------------------------------------------------
# Models: trained once by the runner, loaded by every case.

def models_of(plan):
    """The saved models the plan's case loads."""
    return [plan["model"]] if "model" in plan and plan["model"] != "strings" else []


def write_models(folder, names=None):
    """The models the cases load (or those of `names`): for predictions, a forest of three
    classes, a boosted classifier, a boosted regressor (8 normal features each) and a forest on
    64 0/1 features (of fewer rows: such columns train slowly); for saving, loading and node
    tables, a forest of 250 deep trees, 1000 rounds of boosting and one regression tree of a few
    hundred thousand nodes. Each as its text and its compiled bytes."""
    import numpy as np
    import wendlemoor as wm

    rng = np.random.default_rng(0)
    x = rng.normal(size=(20_000, 8))
    y3 = np.digitize(x[:, 0] + x[:, 1] + rng.normal(size=len(x)), [-0.5, 0.5])
    y2 = (x[:, 0] + x[:, 2] * x[:, 3] > 0).astype(np.int64)
    yr = x[:, 0] + x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=len(x))
    binary = rng.random(size=(20_000, 64)) < 0.1
    yb = (binary[:, 0] ^ binary[:, 1] | binary[:, 2]).astype(np.int64)
    deep = rng.normal(size=(300_000, 8))
    yd = deep[:, 0] + rng.normal(size=len(deep))
    models = {
        "forest": lambda: wm.train(x, y3, algorithm="rf", n_trees=60, max_depth=10),
        "boosted": lambda: wm.train(x, y2, algorithm="gbm", n_trees=100, canaries=0),
        "regressor": lambda: wm.train(x, yr, algorithm="gbm", n_trees=100, canaries=0),
        "binary": lambda: wm.train(binary[:4000], yb[:4000], algorithm="rf", n_trees=60, max_depth=10),
        "forest250": lambda: wm.train(x, y3, algorithm="rf", n_trees=250, max_depth=12),
        "boosted1000": lambda: wm.train(x, yr, algorithm="gbm", n_trees=1000, canaries=0, max_depth=10,
                                        learning_rate=0.01),
        "deep": lambda: wm.train(deep, yd, max_depth=40, canaries=0),
    }
    folder = Path(folder)
    for name in models if names is None else sorted(set(names)):
        model = models[name]()
        (folder / f"{name}.json").write_text(model.serialize())
        (folder / f"{name}.wmca").write_bytes(model.optimize_inference().serialize_compiled())

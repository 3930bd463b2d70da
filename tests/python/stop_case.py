"""One case of the stop explorer (stop_explorer.py), run in a fresh interpreter:

    python stop_case.py SEED MODELS_FOLDER CPU

It pins itself to CPU before the module starts its threads, builds the call of its plan
(stop_plans.py) and makes it once uninterrupted: its result, and its CPU time W. Then, for each
stop of the plan, it makes the call again with a SIGPROF handler armed to come after share x W
of the process's CPU time (setitimer(ITIMER_PROF)); the handler raises KeyboardInterrupt, does
nothing, or changes the call's input (a list or dict) as a hostile handler would. It writes one
JSON line per stop and leaves with status 1 when one failed:

- raise: the call raised KeyboardInterrupt at most BOUND seconds of CPU after the signal was due
  (the process's CPU time at the exception, less that at the call's start and the delay);
- nothing: the call gave the uninterrupted call's result, bit for bit;
- change: the call returned or raised an Exception (a crash kills the process: the runner sees
  it);
- nothing and change: the handler ran at most BOUND seconds of CPU after the signal was due;
- and after a stopped or changed call, the next call (on the input built again) gives the
  uninterrupted call's result, bit for bit."""

import hashlib
import io
import json
import os
import signal
import sys
import time
from pathlib import Path

# CPU seconds from the signal to the exception.
BOUND = 0.25


class Labels:
    """Labels read through their tolist(), as a series' are: the list it gives is the one a
    handler may change."""

    def __init__(self, items):
        self.items = items

    def tolist(self):
        return self.items


def build_inputs(plan):
    """The call's x and y, the same values from the same seed each time."""
    import numpy as np

    rng = np.random.default_rng(plan["seed"])
    rows, features, kind = plan["rows"], plan["features"], plan["x"]
    from stop_plans import BINARY_INPUTS

    if kind in BINARY_INPUTS:
        base = (rng.random(size=(rows, features)) < 0.1).astype(np.float64)
    else:
        base = rng.normal(size=(rows, features))
    noisy = base[:, 0] + base[:, 1 % features] + rng.normal(size=rows)
    y = None
    if plan.get("task") == "classification":
        classes = plan["classes"]
        y = np.searchsorted(np.quantile(noisy, np.linspace(0, 1, classes + 1)[1:-1]), noisy).astype(np.int64)
        if plan["y"] in ("strings", "string list"):
            y = np.array([f"c{k}" for k in range(classes)])[y]
    elif plan.get("task") == "regression":
        y = noisy
    if plan.get("y") == "list":
        y = y.tolist()
    elif plan.get("y") == "string list":
        y = Labels(y.tolist())
    return make_x(kind, base, rng), y, base


def make_x(kind, base, rng):
    import numpy as np

    names = [f"f{i}" for i in range(base.shape[1])]
    scaled = {
        "int8": lambda: np.clip(base * 30, -128, 127).astype(np.int8),
        "int16": lambda: (base * 1000).astype(np.int16),
        "int64": lambda: (base * 1e6).astype(np.int64),
        "uint8": lambda: np.clip(base * 30 + 128, 0, 255).astype(np.uint8),
        "uint16": lambda: (base * 1000 + 32768).astype(np.uint16),
        "float32": lambda: base.astype(np.float32),
        "float64": lambda: base,
        "bool": lambda: base > 0.5,
    }
    if kind in scaled:
        return scaled[kind]()
    if kind == "rows":
        return base.tolist()
    if kind == "columns":
        return {name: base[:, i].tolist() for i, name in enumerate(names)}
    if kind == "numpy columns":
        return {name: base[:, i].copy() for i, name in enumerate(names)}
    if kind == "pandas":
        import pandas
        return pandas.DataFrame(base, columns=names)
    if kind in ("polars", "lazy"):
        import polars
        frame = polars.DataFrame({name: base[:, i] for i, name in enumerate(names)})
        return frame.lazy() if kind == "lazy" else frame
    if kind == "arrow":
        import pyarrow
        return pyarrow.table({name: base[:, i] for i, name in enumerate(names)})
    if kind == "table":
        import wendlemoor
        return wendlemoor.Table(base)
    import scipy.sparse

    matrix = scipy.sparse.csr_matrix(base)
    if kind == "csc":
        return matrix.tocsc()
    if kind == "coo":
        # Its entries in no order of rows.
        coo = matrix.tocoo()
        order = rng.permutation(coo.nnz)
        return scipy.sparse.coo_matrix((coo.data[order], (coo.row[order], coo.col[order])), shape=coo.shape)
    return matrix


def digest(value, probe_rows, targets=True):
    """The bits of a result, as text: an exception by its type and message. `targets`: whether a
    Table holds targets."""
    import numpy as np
    import wendlemoor

    if isinstance(value, BaseException):
        return f"raises {type(value).__name__}: {value}"
    if isinstance(value, np.ndarray):
        return f"{value.dtype.str} {value.shape} " + hashlib.sha256(value.tobytes()).hexdigest()
    if isinstance(value, (str, bytes)):
        return hashlib.sha256(value.encode() if isinstance(value, str) else value).hexdigest()
    if isinstance(value, wendlemoor.OptimizedModel):
        return digest(value.serialize_compiled(), probe_rows)
    if isinstance(value, wendlemoor.Model):
        try:
            return digest(value.serialize(), probe_rows)
        except ValueError:
            # A model of string labels is not saved: its answers on some rows stand for it.
            answers = [value.predict(probe_rows), value.predict_proba(probe_rows)]
            return " ".join(digest(a, probe_rows) for a in answers) + f" {value.tree_count} trees"
    if isinstance(value, wendlemoor.Table):
        # Its bins, through the tree its targets grow, or, without targets, its raw values,
        # through a model's predictions.
        if targets:
            return f"{value.kind} {value.n_rows}x{value.n_features} " + digest(
                wendlemoor.train(value, algorithm="dt", max_depth=6), None)
        probe = wendlemoor.train(probe_rows, np.arange(len(probe_rows)) % 3, algorithm="dt", max_depth=8, canaries=0)
        return f"{value.kind} {value.n_rows}x{value.n_features} " + digest(probe.predict(value), None)
    if isinstance(value, dict):
        return json.dumps(value, sort_keys=True, default=repr)
    if hasattr(value, "write_ipc"):  # a polars frame
        out = io.BytesIO()
        value.write_ipc(out)
        return hashlib.sha256(out.getvalue()).hexdigest()
    raise TypeError(f"no digest for {type(value).__name__}")


class Case:
    """The plan's call and what it needs: `call()` makes it on the current inputs, `rebuild()`
    builds the inputs again (after a handler changed them)."""

    def __init__(self, plan, models):
        import numpy as np
        import wendlemoor as wm

        self.plan, self.folder = plan, Path(models)
        self.inputs = {}
        call = plan["call"]
        read = lambda name, mode="r": open(self.folder / name, mode).read()
        cores = plan.get("physical_cores")
        if call in ("train", "table", "predict"):
            self.rebuild()
            # Rows any model of the case reads, to tell models apart by their answers.
            self.probe_rows = self.base[:2000].copy()
        else:
            self.probe_rows = None
        if call == "predict":
            if plan["model"] == "strings":
                rng = np.random.default_rng(1)
                x = rng.normal(size=(20_000, 8))
                labels = np.array(["no", "yes", "perhaps"])[np.digitize(x[:, 0] + x[:, 1], [-0.5, 0.5])]
                model = wm.train(x, labels, algorithm="rf", n_trees=20, max_depth=10)
            else:
                model = wm.Model.deserialize(read(f"{plan['model']}.json"))
            if plan["on"] == "OptimizedModel":
                model = model.optimize_inference(physical_cores=cores)
            method = getattr(model, plan["method"])
            self.call = lambda: method(self.inputs["x"])
        elif call == "train":
            options = dict(task=plan["task"], algorithm=plan["algorithm"], tree_type=plan["tree_type"],
                           criterion=plan["criterion"], canaries=plan["canaries"], max_depth=plan["max_depth"],
                           physical_cores=cores)
            if plan["algorithm"] != "dt":
                options["n_trees"] = plan["trees"]
            self.call = lambda: wm.train(self.inputs["x"], self.inputs["y"], **options)
        elif call == "table":
            options = dict(canaries=plan["canaries"], bins=plan["bins"])
            self.call = lambda: wm.Table(self.inputs["x"], self.inputs["y"], **options)
        elif call == "save":
            model = wm.Model.deserialize(read(f"{plan['model']}.json"))
            method = plan["method"]
            if method == "serialize_compiled" or method.startswith("OptimizedModel."):
                model = wm.OptimizedModel.deserialize_compiled(read(f"{plan['model']}.wmca", "rb"))
            method = method.rpartition(".")[2]
            if method == "to_ir_json pretty":
                self.call = lambda: model.to_ir_json(pretty=True)
            else:
                self.call = getattr(model, method)
        elif call == "load":
            if plan["method"] == "Model.deserialize":
                text = read(f"{plan['model']}.json")
                self.call = lambda: wm.Model.deserialize(text)
            else:
                blob = read(f"{plan['model']}.wmca", "rb")
                self.call = lambda: wm.OptimizedModel.deserialize_compiled(blob, physical_cores=cores)
        elif call == "optimize":
            model = wm.Model.deserialize(read(f"{plan['model']}.json"))
            self.call = lambda: model.optimize_inference(physical_cores=cores)
        elif call == "nodes":
            if plan["on"] == "OptimizedModel":
                model = wm.OptimizedModel.deserialize_compiled(read(f"{plan['model']}.wmca", "rb"))
            else:
                model = wm.Model.deserialize(read(f"{plan['model']}.json"))
            last = model.tree_count - 1
            self.call = {
                "to_dataframe": model.to_dataframe,
                "to_dataframe one tree": lambda: model.to_dataframe(tree_index=last),
                "tree_structure": lambda: model.tree_structure(tree_index=last),
                "tree_prediction_stats": lambda: model.tree_prediction_stats(tree_index=last),
            }[plan["method"]]

    def digest(self, value):
        return digest(value, self.probe_rows, self.plan.get("y") not in (None, "none"))

    def rebuild(self):
        self.inputs["x"], self.inputs["y"], self.base = build_inputs(self.plan)

    def mutate(self, stop):
        """What a hostile handler does to the call's list or dict."""
        how, target = stop["how"], self.inputs[stop["target"]]
        target = target.items if isinstance(target, Labels) else target
        if isinstance(target, dict):
            key = list(target)[-1]
            if how == "drop column":
                del target[key]
            elif how == "clear column":
                if isinstance(target[key], list):
                    target[key].clear()
                else:
                    target[key] = target[key][:0]
            else:  # shorten column
                target[key] = target[key][: len(target[key]) // 2]
        elif how == "clear":
            target.clear()
        elif how == "shrink":
            del target[len(target) // 3:]
        elif how == "replace rows":
            width = len(target[0]) if target else 0
            for i in range(0, len(target), 7):
                target[i] = [0.5] * width
        elif how == "clear inner rows":
            for row in target[::5]:
                row.clear()
        else:  # replace labels: new objects of the same kind, some of a class not seen before
            for i in range(0, len(target), 3):
                target[i] = f"new{i % 5}" if isinstance(target[i], str) else float(i % 5)


def run_case(seed, models, cpu):
    os.sched_setaffinity(0, {cpu})
    from stop_plans import make_plan

    plan = make_plan(seed)

    def say(record):
        os.write(1, (json.dumps(record) + "\n").encode())

    case = Case(plan, models)
    began = time.process_time()
    try:
        expected = case.call()
    except Exception as error:
        expected = error
    whole = time.process_time() - began
    expected = case.digest(expected)
    say({"seed": seed, "cpu": cpu, "whole": round(whole, 4), "expected": expected[:80]})

    state = {"inside": False, "fired": None, "stop": None}

    def on_signal(signum, frame):
        if not state["inside"] or state["fired"] is not None:
            return
        state["fired"] = time.process_time()
        stop = state["stop"]
        if stop["action"] == "raise":
            raise KeyboardInterrupt
        if stop["action"] == "mutate":
            case.mutate(stop)

    signal.signal(signal.SIGPROF, on_signal)
    failures = []
    for k, stop in enumerate(plan["stops"]):
        delay = max(stop["share"] * whole, 1e-4)
        # So that a crash is seen to come inside this stop.
        say({"begin": k})
        state.update(inside=True, fired=None, stop=stop)
        result, at = None, None
        start = time.process_time()
        try:
            # Armed inside the try: a handler that raises before the call begins is counted.
            signal.setitimer(signal.ITIMER_PROF, delay)
            result = case.call()
            outcome = "returned"
        except KeyboardInterrupt as error:
            at = time.process_time()
            outcome, result = "interrupted", error
        except Exception as error:
            outcome, result = "raised", error
        except BaseException as error:
            # A panic, which no handler's change may cause.
            outcome, result = f"raised {type(error).__name__}", error
        finally:
            state["inside"] = False
            signal.setitimer(signal.ITIMER_PROF, 0)
        due = start + delay
        record = {"stop": k, "action": stop["action"], "share": stop["share"], "delay": round(delay, 4),
                  "outcome": outcome}
        if state["fired"] is not None:
            # How long the handler waited for its turn, which a step deaf to signals makes long.
            record["handler_late"] = round(state["fired"] - due, 4)
        if at is not None:
            record["latency"] = round(at - due, 4)
        got = case.digest(result)
        why = None
        if stop["action"] == "raise":
            if outcome == "interrupted":
                if at - due > BOUND:
                    why = f"KeyboardInterrupt came {at - due:.3f} s of CPU after the signal (bound {BOUND} s)"
            elif state["fired"] is not None:
                why = f"the handler raised, and the call {outcome}"
            elif got != expected:
                why = "a call that ended before its signal answered otherwise"
        elif stop["action"] == "nothing":
            if got != expected:
                why = f"a handler that did nothing changed the result: {outcome}, {got[:80]}"
        elif outcome not in ("returned", "raised"):
            why = f"the call under a changing handler {outcome}: {got[:200]}"
        if why is None and stop["action"] != "raise" and record.get("handler_late", 0) > BOUND:
            # Ctrl-C's own handler would have waited as long.
            why = f"the handler ran {record['handler_late']:.3f} s of CPU after the signal (bound {BOUND} s)"
        del result
        if outcome != "returned" or stop["action"] == "mutate":
            # The next call, on its input built again, answers as the first.
            if stop["action"] == "mutate":
                case.rebuild()
            try:
                again = case.call()
            except Exception as error:
                again = error
            record["next_same"] = case.digest(again) == expected
            del again
            if not record["next_same"] and why is None:
                why = "the next call answered otherwise than the uninterrupted one"
        if why:
            record["failed"] = why
            failures.append(why)
        say(record)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    seed, models, cpu = sys.argv[1:4]
    sys.exit(run_case(int(seed), models, int(cpu)))

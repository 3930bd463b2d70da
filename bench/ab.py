#!/usr/bin/env python3
"""Two or more builds of the module timed in one interleaved run: prediction of optimized boosted
models on one CPU and on three, and training of a boosted model, a forest and a regression tree on
all the caller's CPUs. For changes that should not move the results but may move the speed
(compiler options, code layout): each round runs every workload once per build, in turn, each in a
fresh process, and the medians over the rounds are compared.

    taskset -c 5-7 .venv/bin/python bench/ab.py --module before=DIR --module after=build --rounds 5
    .venv/bin/python bench/ab.py --module a=DIR --module b=DIR --only batch   # the batch-size workloads
    .venv/bin/python bench/ab.py --module a=DIR --only rows2048-cpu1 --call predict_proba --no-store-bypass
    taskset -c 5-7 .venv/bin/python bench/ab.py --module main=build --only rows2048-cpu1 --bypass as-is,disabled
    .venv/bin/python bench/ab.py --list

Workloads "on 1 CPU" and "on 3 CPUs" run under the last 1 or 3 CPUs of ab.py's own CPU set, with
optimize_inference(physical_cores=1 or 3); the training workloads take the whole set.

- predict-1, predict-3: a 100-tree boosted model on 20,000 of bench/data.py's rows predicts
  another 20,000 (median of 40 calls).
- rows<N>-cpu<C>: one 200-tree boosted model of depth 8 (bench/callers.py's model: 20,000 x 8
  normal rows, trained once by the first build and loaded from its IR text by every build)
  predicts N = 1, 16, 256, 2,048, 20,000 or 200,000 rows. Calls of a few rows take microseconds,
  so each process times every call of a run of about --seconds (default 1) and reports their
  median: at least 30 calls while 30 take at most three times --seconds, else at least 3 (a call
  of 200,000 rows on one CPU takes 0.4 s, and 1.4 s with the store bypass disabled). A warm-up
  before sizes the run: 5 calls and at least a fifth of --seconds, or fewer calls once they took
  0.4 times --seconds.
- boosting, forest, regression-tree: training on 100,000 of bench/data.py's rows (median of 3).

The prediction workloads time OptimizedModel.predict, or predict_proba with --call predict_proba
(the same walk; predict_proba writes both classes' probabilities instead of the label).
--bypass gives the speculative store bypass modes of the timed processes (see
bench/store_bypass.py), each build timed in each mode in turn: as-is (the default), disabled
(before anything is imported, as under a seccomp filter) and, for the rows<N> workloads, late
(disabled after the loaded Model predicted 256 rows, as a server that installs its filter after
its first prediction: the process keeps the row-by-row partition). --no-store-bypass is
--bypass disabled. The model of the rows<N> workloads is trained as is.

Prints the call timed and the store bypass modes, then, per workload, each build's median and
range over the rounds (ms, or µs for the rows<N> workloads) and its ratio to the first build's
median, a build named NAME/MODE where there are several modes; with several modes, each mode's
median over the first mode's, and in brackets the median of each round's ratio (which a host
whose speed changes between rounds moves less); then every round's figure as JSON.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import callers  # noqa: E402  (its model: one definition for every bench script)
import data  # noqa: E402
import store_bypass  # noqa: E402

# argv: data directory, model file, workload, the call timed (predict or predict_proba), seconds
# of timed calls of the rows<N> workloads, and the program text that disables the bypass in the
# late mode (empty in the others). Prints the workload's median time in µs.
WORKER = textwrap.dedent(
    """
    import gc, sys, time
    import numpy as np
    import wendlemoor as wm
    d, model_path, workload, method, seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])

    def median_us(call, reps):
        times = []
        for _ in range(reps):
            start = time.perf_counter()
            call()
            times.append((time.perf_counter() - start) * 1e6)
        return sorted(times)[len(times) // 2]

    if workload.startswith("rows"):
        rows, cores = (int(part) for part in workload[len("rows"):].split("-cpu"))
        model = wm.Model.deserialize(open(model_path).read())
        if sys.argv[6]:
            # A first call of 256 rows, with the bypass as it is, fixes the process's partition
            # kernel; the bypass is disabled after it, as a server does that installs its seccomp
            # filter once its model has answered. The Model's walk runs on this thread alone, so
            # every thread of the optimized model starts with the bypass disabled.
            model.predict(np.random.default_rng(2).normal(size=(256, 8)))
            exec(sys.argv[6], {})
        fast = model.optimize_inference(physical_cores=cores)
        # The first rows of a longer draw are those of a shorter one: every N predicts the first
        # N rows of the same sequence.
        batch = np.random.default_rng(1).normal(size=(rows, 8))
        predict = getattr(fast, method)
        call = lambda: predict(batch)
        # A warm-up of at least a fifth of the timed run, 5 calls or fewer once they took 0.4
        # of it, also sizes the run: about `seconds` of calls, at most 20,000 of them and at least
        # 30, or 3 when 30 calls would take over three times `seconds`.
        calls, start = 0, time.perf_counter()
        while True:
            call()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= 0.2 * seconds and (calls >= 5 or elapsed >= 0.4 * seconds):
                break
        each = elapsed / calls
        fewest = 30 if 30 * each <= 3 * seconds else 3
        gc.disable()
        print(median_us(call, max(fewest, min(20000, round(seconds / each)))))
    elif workload.startswith("predict"):
        x = np.load(d + "/x_train.npy"); y_cls = np.load(d + "/y_cls_train.npy")
        cores = int(workload.split("-")[1])
        model = wm.train(x[:20000], y_cls[:20000], algorithm="gbm", n_trees=100, canaries=0)
        fast = model.optimize_inference(physical_cores=cores)
        batch = x[20000:40000]
        predict = getattr(fast, method)
        predict(batch)
        print(median_us(lambda: predict(batch), 40))
    else:
        x = np.load(d + "/x_train.npy"); y_cls = np.load(d + "/y_cls_train.npy")
        y_reg = np.load(d + "/y_reg_train.npy")
        kw = {"boosting": dict(algorithm="gbm", n_trees=100, canaries=0),
              "forest": dict(algorithm="rf", n_trees=50),
              "regression-tree": dict(algorithm="dt", max_depth=10)}[workload]
        target = y_reg if workload == "regression-tree" else y_cls
        wm.train(x[:5000], target[:5000], **kw)
        print(median_us(lambda: wm.train(x, target, **kw), 3))
    """
)

BATCH_ROWS = (1, 16, 256, 2048, 20000, 200000)

# workload, CPUs it may use ("all": the caller's mask)
WORKLOADS = [("predict-1", "last 1"), ("predict-3", "last 3")]
WORKLOADS += [(f"rows{rows}-cpu{cpus}", f"last {cpus}") for cpus in (1, 3) for rows in BATCH_ROWS]
WORKLOADS += [("boosting", "all"), ("forest", "all"), ("regression-tree", "all")]

# --bypass modes, as the first line of the output names them.
MODES = {"as-is": store_bypass.mode_name(False), "disabled": store_bypass.mode_name(True),
         "late": "store bypass disabled after a first call of 256 rows"}

# Names --only and --skip also take for several workloads.
GROUPS = {
    "batch": [w for w, _ in WORKLOADS if w.startswith("rows")],
    "predict": [w for w, _ in WORKLOADS if w.startswith(("rows", "predict"))],
    "train": ["boosting", "forest", "regression-tree"],
}


def cpus(spec):
    allowed = sorted(os.sched_getaffinity(0))
    return allowed if spec == "all" else allowed[-int(spec.split()[1]):]


def selected(names):
    chosen = set()
    for name in names.split(","):
        if name in GROUPS:
            chosen.update(GROUPS[name])
        elif any(name == w for w, _ in WORKLOADS):
            chosen.add(name)
        else:
            raise SystemExit(f"unknown workload {name!r} (see --list)")
    return chosen


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", help="NAME=DIR of a built module")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", help="workloads or groups (batch, predict, train), comma-separated")
    parser.add_argument("--skip", help="workloads or groups to leave out, comma-separated")
    parser.add_argument("--list", action="store_true", help="print the workloads and groups")
    parser.add_argument("--call", choices=("predict", "predict_proba"), default="predict",
                        help="the OptimizedModel method the prediction workloads time (default predict)")
    parser.add_argument("--seconds", type=float, default=1.0,
                        help="timed calls per process of a rows<N> workload, in seconds (default 1)")
    parser.add_argument("--bypass", help="store bypass modes of the timed processes, comma-separated: as-is "
                                          "(default), disabled, late (rows<N> workloads only)")
    store_bypass.add_flag(parser)
    args = parser.parse_args()
    if args.list:
        for workload, spec in WORKLOADS:
            print(f"{workload:>16}  CPUs: {spec}")
        for group, members in GROUPS.items():
            print(f"{group:>16}  = {','.join(members)}")
        return
    if not args.module:
        parser.error("--module NAME=DIR is required")
    modules = [entry.split("=", 1) for entry in args.module]
    only = selected(args.only) if args.only else {w for w, _ in WORKLOADS}
    skip = selected(args.skip) if args.skip else set()
    workloads = [(w, spec) for w, spec in WORKLOADS if w in only and w not in skip]
    if args.bypass and args.no_store_bypass:
        parser.error("--no-store-bypass is --bypass disabled: give one of them")
    modes = args.bypass.split(",") if args.bypass else ["disabled" if args.no_store_bypass else "as-is"]
    if any(m not in MODES for m in modes) or len(set(modes)) < len(modes):
        parser.error(f"--bypass takes each of {', '.join(MODES)} at most once")
    if "late" in modes and any(w not in GROUPS["batch"] for w, _ in workloads):
        parser.error("--bypass late applies to the rows<N> workloads only (--only batch)")
    # The builds timed: one per module and mode, named NAME/MODE when there are several modes.
    builds = [(name if len(modes) == 1 else f"{name}/{mode}", directory, mode)
              for name, directory in modules for mode in modes]
    d = str(data.ensure(100_000, 0))
    timed = [f"prediction workloads time OptimizedModel.{args.call}"] if set(GROUPS["predict"]) & {
        w for w, _ in workloads} else []
    print("; ".join(timed + [MODES[m] for m in modes]), flush=True)
    times = {}
    with tempfile.TemporaryDirectory() as scratch:
        model = os.path.join(scratch, "model.json")
        if any(w.startswith("rows") for w, _ in workloads):
            env = dict(os.environ, PYTHONPATH=os.path.abspath(modules[0][1]))
            subprocess.run([sys.executable, "-c", callers.MODEL, model, "-"], check=True, env=env)
        for round_ in range(args.rounds):
            for workload, spec in workloads:
                for name, directory, mode in builds:
                    env = dict(os.environ, PYTHONPATH=os.path.abspath(directory))
                    if mode == "late":
                        # NumPy's OpenBLAS starts its threads at import, before the bypass is
                        # disabled, and the check at exit would find them; nothing timed uses them.
                        env["OPENBLAS_NUM_THREADS"] = "1"
                    mask = ",".join(map(str, cpus(spec)))
                    worker = store_bypass.prologue(mode == "disabled") + WORKER
                    late = store_bypass.prologue(True) if mode == "late" else ""
                    done = subprocess.run(["taskset", "-c", mask, sys.executable, "-c", worker, d, model, workload,
                                           args.call, str(args.seconds), late],
                                          capture_output=True, text=True, env=env, check=False)
                    if done.returncode != 0:
                        raise SystemExit(f"{name} {workload}: {done.stderr}")
                    times.setdefault((workload, name), []).append(float(done.stdout))
            print(f"round {round_ + 1} done", file=sys.stderr, flush=True)
    width = max(10, *(len(name) for name, _, _ in builds))
    for workload, _ in workloads:
        unit, scale = ("µs", 1.0) if workload.startswith("rows") else ("ms", 1e-3)
        first = statistics.median(times[(workload, builds[0][0])])
        for name, _, _ in builds:
            runs = [t * scale for t in times[(workload, name)]]
            median = statistics.median(runs)
            print(f"{workload:>16} {name:>{width}}: median {median:9.2f} {unit}  range {min(runs):.2f}-{max(runs):.2f}"
                  f"  ratio to {builds[0][0]} {median / (first * scale):.3f}")
        for module, _ in modules if len(modes) > 1 else []:
            base = times[(workload, f"{module}/{modes[0]}")]
            for mode in modes[1:]:
                runs = times[(workload, f"{module}/{mode}")]
                each = statistics.median(t / b for t, b in zip(runs, base))
                print(f"{workload:>16} {module:>{width}}: {mode} / {modes[0]} {statistics.median(runs) / statistics.median(base):.2f}"
                      f" ({each:.2f})")
    print(json.dumps({f"{w}/{n}": t for (w, n), t in times.items()}))


if __name__ == "__main__":
    main()

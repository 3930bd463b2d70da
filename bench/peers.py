#!/usr/bin/env python3
"""Prediction of one model shape by wendlemoor and its peers, with speculative store bypass as it
is and disabled: how much of each library's speed rests on the processor letting loads pass
older stores whose addresses are not yet known (see bench/store_bypass.py).

    .venv/bin/python bench/peers.py --module main=build
    taskset -c 4-7 .venv/bin/python bench/peers.py --module before=DIR --module after=build --rounds 5
    .venv/bin/python bench/peers.py --systems xgboost,lightgbm

The model: binary classification, 200 boosted trees of depth 8 on 8 columns, trained once per run
on bench/callers.py's data (20,000 standard normal rows, class x0 + x1 x2 > 0), learning rate 0.1
everywhere, and saved; every measuring process loads it:
- wendlemoor (one row per --module NAME=DIR, trained by the first build): train(algorithm="gbm",
  n_trees=200, max_depth=8, canaries=0), IR JSON, Model.deserialize(...)
  .optimize_inference(physical_cores=T), timing predict_proba;
- xgboost: tree_method="hist", max_depth=8, 200 rounds, binary:logistic, saved as UBJSON, loaded
  with nthread=T, timing Booster.inplace_predict;
- lightgbm: 200 rounds, max_depth=8, num_leaves=255, binary, saved as its model text, loaded with
  num_threads=T, timing Booster.predict(num_threads=T).
The leaves per tree of each model are printed first, since the libraries grow depth-8 trees
differently.

Each measurement is a fresh process under the last T CPUs of peers.py's own set (--threads,
default 1,3), with the bypass as is or disabled (--bypass), predicting N standard normal rows of
8 columns (--rows, default 2,048 and 200,000; the same rows for every system): a warm-up of 5 calls and
at least a fifth of --seconds (default 1), or fewer calls once they took 0.4 times --seconds, then
calls for about --seconds, at least 30 while 30 take at most three times --seconds, else at least
3; the process reports their median (LightGBM's calls of 200,000 rows on one thread took 4.6 s
here, so such a process makes 4 calls). The rounds
(--rounds, default 3) interleave everything: in each, every row count and thread count, every
system and both modes in turn. Prints a Markdown table of the medians over the rounds, in ms,
"disabled / as is (disabled over as is)", then every process's figure as JSON.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import callers  # noqa: E402  (the data of its model)
import store_bypass  # noqa: E402

SYSTEMS = ("wendlemoor", "xgboost", "lightgbm")
MODES = ("disabled", "as-is")
TREES, DEPTH, RATE = 200, 8, 0.1

WENDLEMOOR_OPTIONS = dict(algorithm="gbm", n_trees=TREES, max_depth=DEPTH, learning_rate=RATE, canaries=0)

# argv: system, output path. Trains a peer on the data of callers.py's model, on one thread: the
# model then does not depend on the machine's CPUs, and OpenMP training on CPUs that other
# processes keep busy can take minutes instead of seconds (4 s on one thread here).
TRAIN_PEER = textwrap.dedent(
    f"""
    import sys
    import numpy as np
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 8))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    system, path = sys.argv[1], sys.argv[2]
    if system == "xgboost":
        import xgboost as xgb
        params = dict(objective="binary:logistic", tree_method="hist", max_depth={DEPTH}, eta={RATE},
                      nthread=1)
        xgb.train(params, xgb.DMatrix(x, label=y), num_boost_round={TREES}).save_model(path)
    else:
        import lightgbm as lgb
        params = dict(objective="binary", max_depth={DEPTH}, num_leaves=255, learning_rate={RATE},
                      num_threads=1, verbose=-1)
        lgb.train(params, lgb.Dataset(x, label=y), num_boost_round={TREES}).save_model(path)
    """
)

# argv: system, model path. Prints JSON: library version, trees, leaves per tree (mean, min, max).
SHAPE = textwrap.dedent(
    """
    import json, sys
    system, path = sys.argv[1], sys.argv[2]
    if system == "wendlemoor":
        import wendlemoor as wm
        model = wm.Model.deserialize(open(path).read())
        leaves = [model.tree_structure(tree_index=t)["leaf_count"] for t in range(model.tree_count)]
        version = getattr(wm, "__version__", "(" + wm.__file__ + ")")
    elif system == "xgboost":
        import xgboost as xgb
        booster = xgb.Booster()
        booster.load_model(path)
        leaves = [tree.count("leaf=") for tree in booster.get_dump()]
        version = xgb.__version__
    else:
        import lightgbm as lgb
        booster = lgb.Booster(model_file=path)
        leaves = [tree["num_leaves"] for tree in booster.dump_model()["tree_info"]]
        version = lgb.__version__
    print(json.dumps({"version": version, "trees": len(leaves), "mean": sum(leaves) / len(leaves),
                      "min": min(leaves), "max": max(leaves)}))
    """
)

# argv: system, model path, threads, rows, seconds. Prints JSON: the median call in ms, the
# calls timed.
WORKER = textwrap.dedent(
    """
    import gc, json, sys, time
    import numpy as np
    system, path, threads, rows, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    x = np.random.default_rng(1).normal(size=(rows, 8))
    if system == "wendlemoor":
        import wendlemoor as wm
        fast = wm.Model.deserialize(open(path).read()).optimize_inference(physical_cores=threads)
        call = lambda: fast.predict_proba(x)
    elif system == "xgboost":
        import xgboost as xgb
        booster = xgb.Booster(params={"nthread": threads})
        booster.load_model(path)
        booster.set_param({"nthread": threads})
        call = lambda: booster.inplace_predict(x)
    else:
        import lightgbm as lgb
        # The model file's parameters win over those given when loading it: the thread count
        # goes with every call.
        booster = lgb.Booster(model_file=path)
        call = lambda: booster.predict(x, num_threads=threads)
    # The warm-up, of which the first call is checked, also sizes the run.
    start = time.perf_counter()
    out = np.asarray(call())
    # A class-1 probability per row (wendlemoor gives both classes).
    p = out[:, 1] if out.ndim == 2 else out
    if p.shape != (rows,) or not np.all((p >= 0) & (p <= 1)):
        sys.exit(f"{system}: predictions of shape {out.shape} or outside [0, 1]")
    calls = 1
    while True:
        elapsed = time.perf_counter() - start
        if elapsed >= 0.2 * seconds and (calls >= 5 or elapsed >= 0.4 * seconds):
            break
        call()
        calls += 1
    each = elapsed / calls
    reps = max(30 if 30 * each <= 3 * seconds else 3, min(20000, round(seconds / each)))
    gc.disable()
    times = []
    for _ in range(reps):
        begin = time.perf_counter()
        call()
        times.append(time.perf_counter() - begin)
    times.sort()
    print(json.dumps({"ms": times[reps // 2] * 1e3, "calls": reps, "mean_p": float(p.mean())}))
    """
)


def ints(text):
    return [int(v) for v in text.split(",")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", default=[], help="NAME=DIR of a wendlemoor build (a row each)")
    parser.add_argument("--systems", default=",".join(SYSTEMS), help=f"any of {', '.join(SYSTEMS)} (default all)")
    parser.add_argument("--rows", default="2048,200000", help="rows per call, comma-separated")
    parser.add_argument("--threads", default="1,3", help="threads (and CPUs) per process, comma-separated")
    parser.add_argument("--bypass", default=",".join(MODES),
                        help="store bypass modes, any of disabled, as-is (default both)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=1.0, help="timed calls per process, in seconds")
    args = parser.parse_args()
    systems = args.systems.split(",")
    modes = args.bypass.split(",")
    if any(s not in SYSTEMS for s in systems):
        parser.error(f"--systems takes {', '.join(SYSTEMS)}")
    if any(m not in MODES for m in modes):
        parser.error(f"--bypass takes {', '.join(MODES)}")
    modules = [entry.split("=", 1) for entry in args.module]
    if "wendlemoor" in systems and not modules:
        parser.error("wendlemoor needs --module NAME=DIR (or leave it out of --systems)")
    if modules and "wendlemoor" not in systems:
        parser.error("--module given, but wendlemoor is not in --systems")
    allowed = sorted(os.sched_getaffinity(0))
    threads, counts = ints(args.threads), ints(args.rows)
    if max(threads) > len(allowed):
        raise SystemExit(f"{max(threads)} CPUs asked, {len(allowed)} in peers.py's set")
    masks = {t: ",".join(map(str, allowed[-t:])) for t in threads}

    # Each row of the table: label, system, module directory (None for a peer).
    rows = [(f"wendlemoor {name}", "wendlemoor", directory) for name, directory in modules] if "wendlemoor" in systems else []
    rows += [(system, system, None) for system in systems if system != "wendlemoor"]

    def env_of(directory):
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        if directory:
            env["PYTHONPATH"] = os.path.abspath(directory)
        return env

    def child(command, directory, what):
        done = subprocess.run(command, capture_output=True, text=True, env=env_of(directory), check=False)
        if done.returncode != 0 or done.stderr.strip():
            raise SystemExit(f"peers.py: {what}: exit {done.returncode}\n{done.stderr}")
        return done.stdout

    print(f"peers.py's CPUs {allowed[0]}-{allowed[-1]} ({len(allowed)}); this process's "
          f"{store_bypass.describe()}", flush=True)
    figures = {}
    with tempfile.TemporaryDirectory() as scratch:
        paths = {}
        if "wendlemoor" in systems:
            paths["wendlemoor"] = os.path.join(scratch, "wendlemoor.json")
            child([sys.executable, "-c", callers.MODEL, paths["wendlemoor"], "-", json.dumps(WENDLEMOOR_OPTIONS)],
                  modules[0][1], "training wendlemoor")
        for system in systems:
            if system != "wendlemoor":
                paths[system] = os.path.join(scratch, {"xgboost": "xgboost.ubj", "lightgbm": "lightgbm.txt"}[system])
                child([sys.executable, "-c", TRAIN_PEER, system, paths[system]], None, f"training {system}")
        for label, system, directory in rows:
            shape = json.loads(child([sys.executable, "-c", SHAPE, system, paths[system]], directory, f"{label} shape"))
            print(f"{label} {shape['version']}: {shape['trees']} trees, leaves per tree {shape['mean']:.1f}"
                  f" ({shape['min']}-{shape['max']})", flush=True)
        for round_ in range(args.rounds):
            for t in threads:
                for n in counts:
                    for label, system, directory in rows:
                        for mode in modes:
                            worker = store_bypass.prologue(mode == "disabled") + WORKER
                            what = f"{label}, {n} rows, {t} thread{'s' if t > 1 else ''}, bypass {mode}"
                            begin = time.monotonic()
                            out = json.loads(child(
                                ["taskset", "-c", masks[t], sys.executable, "-c", worker, system, paths[system],
                                 str(t), str(n), str(args.seconds)], directory, what))
                            figures.setdefault((label, n, t, mode), []).append(out)
                            print(f"{what}: {out['ms']:.3f} ms ({out['calls']} calls,"
                                  f" {time.monotonic() - begin:.1f} s)", file=sys.stderr, flush=True)
            print(f"round {round_ + 1} done", file=sys.stderr, flush=True)

    def median(label, n, t, mode):
        return statistics.median(f["ms"] for f in figures[(label, n, t, mode)])

    title = "ms, " + " / ".join(m.replace("-", " ") for m in modes)
    columns = [(n, t) for t in threads for n in counts]
    print()
    print(f"| {title} | " + " | ".join(f"{n:,} rows, {t} thread{'s' if t > 1 else ''}" for n, t in columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for label, _, _ in rows:
        cells = []
        for n, t in columns:
            values = [median(label, n, t, mode) for mode in modes]
            cell = " / ".join(f"{v:,.0f}" if v >= 100 else f"{v:.1f}" if v >= 1 else f"{v:.2f}" for v in values)
            if len(modes) == 2:
                cell += f" ({values[0] / values[1]:.2f})"
            cells.append(cell)
        print(f"| {label} | " + " | ".join(cells) + " |")
    print(f"\nmedians over {args.rounds} rounds, one process each; in brackets {modes[0]} / {modes[1]}"
          if len(modes) == 2 else f"\nmedians over {args.rounds} rounds, one process each")
    print(json.dumps({f"{label}/rows{n}/threads{t}/{mode}": runs for (label, n, t, mode), runs in figures.items()}))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Builds of the module compared as a serving process uses them: a fresh process loads a model
from its IR JSON text (`Model.deserialize(text).optimize_inference(physical_cores=C)`; nothing
is trained in it, so the C library's allocator keeps its start-up settings) and one caller, or
several at once, predicts big inputs, two of them in turn.

    .venv/bin/python bench/serve.py --module before=DIR --module after=build --rounds 5
    taskset -c 4-7 .venv/bin/python bench/serve.py --module a=DIR --module b=DIR --cpus 3 --only tree
    taskset -c 5-7 .venv/bin/python bench/serve.py --module a=DIR --module b=DIR --cpus 3 --callers 4 --only tree

Models, all trained once by the first build on 20,000 normal rows and written as IR JSON:
- tree: one decision tree on 8 columns (algorithm="dt", canaries=0), y = x0 + x1 * x2 > 0 (the
  data of bench/callers.py): binning the input is most of the work;
- boosted: 200 boosted trees on the same data (algorithm="gbm", canaries=0): the tree walks are;
- tree28: one decision tree on 28 columns, as many as bench/'s data has, whose target also adds
  0.25 times the sum of columns 3 to 27, so that each of them carries signal: more bin buffers per
  call than a few slots would keep;
- tree64: the same on 64 columns (0.25 times the sum of columns 3 to 63), of depth 10: at the
  default depth of 8 (255 splits at most) the tree left two of the 64 columns unsplit. Its two
  inputs of 2,000,000 rows take 1 GB each (a process peaks at 2.2 GB), and its processes took 14 s
  on 3 CPUs where tree28's took 5 s, which would make a default run a third longer, so it runs
  only when named (--only tree64, or with the others).
Prediction bins only the columns a model splits on, so training checks, from each model's nodes
(tree_node), that it splits on every one of its columns, and stops the run naming those it does not.
The CPU counts (--cpus) are checked before anything is trained.

Each workload <model>-cpu<C>[-x<K>] runs under the last C CPUs of serve.py's own set. The process
makes two inputs of --rows x <columns> float64 (default 2,000,000 rows) and K callers (--callers,
default 1 and 4) that share the optimized model: in every round each caller predicts its own K-th of
the rows (500,000 each of 2,000,000 for 4), all of them started at once. A single caller is the main
thread; K > 1 callers are threads of their own, which the main thread waits for. It runs six warm-up rounds (each input three times), then times --calls rounds (the two
inputs in turn) and reports its fastest round, and the minor page faults per call of one thread
(getrusage ru_minflt of the process over the timed rounds, divided by rounds x K). Rounds of
serve.py interleave the builds (every workload once per build, in turn); the medians over them are
printed with each build's ratio to the first. Every process also hashes its predictions: builds that
disagree stop the run. With --no-store-bypass every timed process runs with speculative store
bypass disabled (see bench/store_bypass.py).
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

sys.path.insert(0, str(Path(__file__).resolve().parent))

import store_bypass  # noqa: E402

# name: (input columns, training keywords, the score whose sign is the class). No canary
# columns, so that no canary stops a split; the scores of tree28 and tree64 draw on every column,
# since on bench/callers.py's (x0 + x1 * x2) the 28-column tree split on 26 of 28; tree64 is
# deeper, since at depth 8 it split on 62 of 64. Training checks that every model splits on each
# of its columns.
MODELS = {
    "tree": (8, 'algorithm="dt", canaries=0', "x[:, 0] + x[:, 1] * x[:, 2]"),
    "boosted": (8, 'algorithm="gbm", n_trees=200, canaries=0', "x[:, 0] + x[:, 1] * x[:, 2]"),
    "tree28": (28, 'algorithm="dt", canaries=0', "x[:, 0] + x[:, 1] * x[:, 2] + 0.25 * x[:, 3:].sum(axis=1)"),
    "tree64": (64, 'algorithm="dt", max_depth=10, canaries=0',
               "x[:, 0] + x[:, 1] * x[:, 2] + 0.25 * x[:, 3:].sum(axis=1)"),
}
# The models of a run without --only.
DEFAULT_MODELS = ("tree", "boosted", "tree28")

# argv: output directory, then the names of the models to train. Writes <model>.json for each;
# exits with status 1 and a message when a model does not split on every one of its columns.
TRAIN = textwrap.dedent(
    f"""
    import sys
    import numpy as np
    import wendlemoor as wm

    def split_columns(model):
        # Every trained tree is a node tree of binary splits here, its list holding node_count nodes.
        found = set()
        for tree in range(model.tree_count):
            for index in range(model.tree_structure(tree)["node_count"]):
                node = model.tree_node(index, tree)
                if node["kind"] != "leaf":
                    found.add(node["split"]["feature_index"])
        return found

    models = {{{", ".join(f'"{name}": ({columns}, dict({kw}), lambda x: {score})'
                          for name, (columns, kw, score) in MODELS.items())}}}
    for name in sys.argv[2:]:
        columns, kw, score = models[name]
        x = np.random.default_rng(0).normal(size=(20000, columns))
        y = (score(x) > 0).astype(np.int64)
        model = wm.train(x, y, **kw)
        unread = sorted(set(range(columns)) - split_columns(model))
        if unread:
            sys.exit(f"serve.py: the {{name}} model splits on {{columns - len(unread)}} of its {{columns}} columns, "
                     f"never on {{unread}}: prediction would not bin those")
        open(f"{{sys.argv[1]}}/{{name}}.json", "w").write(model.to_ir_json())
    """
)

# argv: model file, physical cores, rows, columns, callers, timed rounds. Prints JSON: fastest
# round (ms), minor faults per call of one thread, hash of the predictions.
WORKER = textwrap.dedent(
    """
    import gc, hashlib, json, resource, sys, threading, time
    import numpy as np
    import wendlemoor as wm
    path, cores, rows, columns, callers, calls = sys.argv[1], *map(int, sys.argv[2:])
    fast = wm.Model.deserialize(open(path).read()).optimize_inference(physical_cores=cores)
    inputs = [np.random.default_rng(seed).normal(size=(rows, columns)) for seed in (1, 2)]
    # Row slices of a C-ordered array are contiguous: no caller copies its input.
    bounds = [rows * k // callers for k in range(callers + 1)]
    parts = [[x[bounds[k]:bounds[k + 1]] for k in range(callers)] for x in inputs]
    outputs = [None] * callers
    start_line = threading.Barrier(callers + 1)
    end_line = threading.Barrier(callers + 1)
    work = [None]

    def caller(k):
        while True:
            start_line.wait()
            if work[0] is None:
                return
            outputs[k] = fast.predict(work[0][k])
            end_line.wait()

    threads = [threading.Thread(target=caller, args=(k,)) for k in range(callers)] if callers > 1 else []
    for thread in threads:
        thread.start()

    def round_(i):
        work[0] = parts[i % 2]
        start = time.perf_counter()
        # One caller is the main thread, as in most serving processes: its allocations go to the
        # main heap, which the C library trims by rules of its own.
        if callers == 1:
            outputs[0] = fast.predict(work[0][0])
        else:
            start_line.wait()
            end_line.wait()
        return time.perf_counter() - start

    digest = hashlib.sha256()
    for i in range(2):
        round_(i)
        for out in outputs:
            digest.update(np.ascontiguousarray(out).tobytes())
    # Two more rounds per input: the allocator settles its thresholds on the first big frees.
    for i in range(4):
        round_(i)
    gc.disable()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    best = min(round_(i) for i in range(calls))
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    work[0] = None
    if threads:
        start_line.wait()
    for thread in threads:
        thread.join()
    print(json.dumps({"ms": best * 1e3, "faults": faults / (calls * callers), "hash": digest.hexdigest()[:16]}))
    """
)


def last_cpus(count):
    allowed = sorted(os.sched_getaffinity(0))
    if count > len(allowed):
        raise SystemExit(f"{count} CPUs asked, {len(allowed)} in serve.py's set")
    return allowed[-count:]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", help="NAME=DIR of a built module")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--cpus", default="8,3", help="CPU counts, comma-separated (default 8,3)")
    parser.add_argument("--callers", default="1,4", help="threads predicting at once, comma-separated (default 1,4)")
    parser.add_argument("--only", help=f"models ({', '.join(MODELS)}), comma-separated"
                                         f" (default {','.join(DEFAULT_MODELS)})")
    parser.add_argument("--calls", type=int, help="timed rounds per process (default: 20 for a tree, 6 boosted)")
    store_bypass.add_flag(parser)
    args = parser.parse_args()
    if not args.module:
        parser.error("--module NAME=DIR is required")
    modules = [entry.split("=", 1) for entry in args.module]
    models = args.only.split(",") if args.only else list(DEFAULT_MODELS)
    for model in models:
        if model not in MODELS:
            raise SystemExit(f"unknown model {model!r}: one of {', '.join(MODELS)}")
    workloads = [(model, int(c), int(k)) for model in models for c in args.cpus.split(",")
                 for k in args.callers.split(",")]
    # Before any training: a count the set cannot hold ends the run at once.
    masks = {count: ",".join(map(str, last_cpus(count))) for _, count, _ in workloads}

    def label(model, count, callers):
        return f"{model}-cpu{count}" + (f"-x{callers}" if callers > 1 else "")

    results = {}
    hashes = {}
    worker = store_bypass.prologue(args.no_store_bypass) + WORKER
    print(store_bypass.mode_name(args.no_store_bypass), flush=True)
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(modules[0][1]))
        if subprocess.run([sys.executable, "-c", TRAIN, scratch, *models], env=env).returncode != 0:
            raise SystemExit("serve.py: training the models failed")
        for round_ in range(args.rounds):
            for model, count, callers in workloads:
                calls = args.calls or (6 if model == "boosted" else 20)
                mask = masks[count]
                for name, directory in modules:
                    env = dict(os.environ, PYTHONPATH=os.path.abspath(directory))
                    command = ["taskset", "-c", mask, sys.executable, "-c", worker,
                               os.path.join(scratch, f"{model}.json"), str(count), str(args.rows),
                               str(MODELS[model][0]), str(callers), str(calls)]
                    done = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
                    if done.returncode != 0:
                        raise SystemExit(f"{name} {label(model, count, callers)}: {done.stderr}")
                    result = json.loads(done.stdout)
                    hashes.setdefault(model, {})[name] = result["hash"]
                    results.setdefault((model, count, callers, name), []).append(result)
            print(f"round {round_ + 1} done", file=sys.stderr, flush=True)
    for model, named in hashes.items():
        if len(set(named.values())) > 1:
            raise SystemExit(f"{model}: the builds predict differently: {named}")
    width = max(len(label(*w)) for w in workloads)
    for workload in workloads:
        first = statistics.median(r["ms"] for r in results[(*workload, modules[0][0])])
        for name, _ in modules:
            runs = results[(*workload, name)]
            times = [r["ms"] for r in runs]
            median = statistics.median(times)
            faults = statistics.median(r["faults"] for r in runs)
            print(f"{label(*workload):<{width}} {name:>10}: median {median:9.2f} ms  range {min(times):.2f}-{max(times):.2f}"
                  f"  ratio to {modules[0][0]} {median / first:.3f}  minor faults per call {faults:,.0f}")
    print(json.dumps({f"{label(model, count, callers)}/{name}": runs
                      for (model, count, callers, name), runs in results.items()}))


if __name__ == "__main__":
    main()

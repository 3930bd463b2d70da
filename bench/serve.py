#!/usr/bin/env python3
"""Builds of the module compared as a serving process uses them: a fresh process loads a model
from its IR JSON text (`Model.deserialize(text).optimize_inference(physical_cores=C)`; nothing
is trained in it, so the C library's allocator keeps its start-up settings) and one caller
predicts big inputs, two of them in turn.

    python3 bench/serve.py --module before=DIR --module after=build --rounds 5
    taskset -c 4-7 python3 bench/serve.py --module a=DIR --module b=DIR --cpus 3 --only tree

Models, both trained once by the first build on bench/callers.py's data (20,000 x 8 normal rows,
y = x0 + x1 * x2 > 0) and written as IR JSON:
- tree: one decision tree (algorithm="dt", canaries=0, so it reads all 8 features): binning the
  input is most of the work;
- boosted: 200 boosted trees (algorithm="gbm", canaries=0): the tree walks are.

Each workload <model>-cpu<C> runs under the last C CPUs of serve.py's own set. The process makes
two inputs of --rows x 8 float64 (default 2,000,000), predicts each three times, then times --calls calls
(two inputs in turn) and reports its fastest call, and the minor page faults per timed call
(getrusage ru_minflt). Rounds interleave the builds (every workload once per build, in turn);
the medians over the rounds are printed with each build's ratio to the first. Every process also
hashes its predictions: builds that disagree stop the run.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

MODELS = {
    # No canary columns: the tree grows until it reads every feature, so every column is binned.
    "tree": 'algorithm="dt", canaries=0',
    "boosted": 'algorithm="gbm", n_trees=200, canaries=0',
}

# argv: output directory. Writes <model>.json for every model.
TRAIN = textwrap.dedent(
    f"""
    import sys
    import numpy as np
    import wendlemoor as wm
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 8))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    models = {{{", ".join(f'"{name}": dict({kw})' for name, kw in MODELS.items())}}}
    for name, kw in models.items():
        open(f"{{sys.argv[1]}}/{{name}}.json", "w").write(wm.train(x, y, **kw).to_ir_json())
    """
)

# argv: model file, physical cores, rows, timed calls. Prints JSON: fastest call (ms), minor
# faults per timed call, hash of the predictions.
WORKER = textwrap.dedent(
    """
    import gc, hashlib, json, resource, sys, time
    import numpy as np
    import wendlemoor as wm
    path, cores, rows, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    fast = wm.Model.deserialize(open(path).read()).optimize_inference(physical_cores=cores)
    inputs = [np.random.default_rng(seed).normal(size=(rows, 8)) for seed in (1, 2)]
    digest = hashlib.sha256()
    for x in inputs:
        digest.update(np.ascontiguousarray(fast.predict(x)).tobytes())
    # Two more calls per input: the allocator settles its thresholds on the first big frees.
    for x in inputs + inputs:
        fast.predict(x)
    gc.disable()
    best = float("inf")
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for i in range(calls):
        x = inputs[i % 2]
        start = time.perf_counter()
        fast.predict(x)
        best = min(best, time.perf_counter() - start)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    print(json.dumps({"ms": best * 1e3, "faults": faults / calls, "hash": digest.hexdigest()[:16]}))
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
    parser.add_argument("--only", help="models (tree, boosted), comma-separated")
    parser.add_argument("--calls", type=int, help="timed calls per process (default: 20 tree, 6 boosted)")
    args = parser.parse_args()
    if not args.module:
        parser.error("--module NAME=DIR is required")
    modules = [entry.split("=", 1) for entry in args.module]
    models = args.only.split(",") if args.only else list(MODELS)
    for model in models:
        if model not in MODELS:
            raise SystemExit(f"unknown model {model!r}: one of {', '.join(MODELS)}")
    workloads = [(model, int(c)) for model in models for c in args.cpus.split(",")]
    results = {}
    hashes = {}
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(modules[0][1]))
        subprocess.run([sys.executable, "-c", TRAIN, scratch], check=True, env=env)
        for round_ in range(args.rounds):
            for model, count in workloads:
                calls = args.calls or (20 if model == "tree" else 6)
                mask = ",".join(map(str, last_cpus(count)))
                for name, directory in modules:
                    env = dict(os.environ, PYTHONPATH=os.path.abspath(directory))
                    command = ["taskset", "-c", mask, sys.executable, "-c", WORKER,
                               os.path.join(scratch, f"{model}.json"), str(count), str(args.rows), str(calls)]
                    done = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
                    if done.returncode != 0:
                        raise SystemExit(f"{name} {model}-cpu{count}: {done.stderr}")
                    result = json.loads(done.stdout)
                    hashes.setdefault(model, {})[name] = result["hash"]
                    results.setdefault((model, count, name), []).append(result)
            print(f"round {round_ + 1} done", file=sys.stderr, flush=True)
    for model, named in hashes.items():
        if len(set(named.values())) > 1:
            raise SystemExit(f"{model}: the builds predict differently: {named}")
    for model, count in workloads:
        first = statistics.median(r["ms"] for r in results[(model, count, modules[0][0])])
        for name, _ in modules:
            runs = results[(model, count, name)]
            times = [r["ms"] for r in runs]
            median = statistics.median(times)
            faults = statistics.median(r["faults"] for r in runs)
            print(f"{model}-cpu{count:<2} {name:>10}: median {median:9.2f} ms  range {min(times):.2f}-{max(times):.2f}"
                  f"  ratio to {modules[0][0]} {median / first:.3f}  minor faults per call {faults:,.0f}")
    print(json.dumps({f"{model}-cpu{count}/{name}": runs for (model, count, name), runs in results.items()}))


if __name__ == "__main__":
    main()

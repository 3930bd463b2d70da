#!/usr/bin/env python3
"""Two or more builds of the module timed in one interleaved run: prediction of an optimized
boosted model on one CPU and on three, and training of a boosted model, a forest and a
regression tree on all cores. For changes that should not move the results but may move the
speed (compiler options, code layout): each round runs every workload once per build, in turn,
each in a fresh process, and the medians over the rounds are compared.

    python3 bench/ab.py --module before=DIR --module after=build --rounds 5

Prints, per workload, each build's median and range over the rounds (ms) and its ratio to the
first build's median. The data are bench/data.py's synthetic rows (100,000 for training).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import data  # noqa: E402

# argv: data directory, workload. Prints the median time in ms of the workload's repetitions.
WORKER = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import wendlemoor as wm
    d, workload = sys.argv[1], sys.argv[2]
    x = np.load(d + "/x_train.npy"); y_cls = np.load(d + "/y_cls_train.npy")
    y_reg = np.load(d + "/y_reg_train.npy")

    def median_ms(call, reps):
        times = []
        for _ in range(reps):
            start = time.perf_counter()
            call()
            times.append((time.perf_counter() - start) * 1e3)
        return sorted(times)[len(times) // 2]

    if workload.startswith("predict"):
        cores = int(workload.split("-")[1])
        model = wm.train(x[:20000], y_cls[:20000], algorithm="gbm", n_trees=100, canaries=0)
        fast = model.optimize_inference(physical_cores=cores)
        batch = x[20000:40000]
        fast.predict(batch)
        print(median_ms(lambda: fast.predict(batch), 40))
    else:
        kw = {"boosting": dict(algorithm="gbm", n_trees=100, canaries=0),
              "forest": dict(algorithm="rf", n_trees=50),
              "regression-tree": dict(algorithm="dt", max_depth=10)}[workload]
        target = y_reg if workload == "regression-tree" else y_cls
        wm.train(x[:5000], target[:5000], **kw)
        print(median_ms(lambda: wm.train(x, target, **kw), 3))
    """
)

# workload, CPUs it may use ("all": the caller's mask)
WORKLOADS = [("predict-1", "last 1"), ("predict-3", "last 3"), ("boosting", "all"), ("forest", "all"),
             ("regression-tree", "all")]


def cpus(spec):
    allowed = sorted(os.sched_getaffinity(0))
    return allowed if spec == "all" else allowed[-int(spec.split()[1]):]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", required=True, help="NAME=DIR of a built module")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", help="workloads, comma-separated")
    args = parser.parse_args()
    modules = [entry.split("=", 1) for entry in args.module]
    workloads = [w for w in WORKLOADS if not args.only or w[0] in args.only.split(",")]
    d = str(data.ensure(100_000, 0))
    times = {}
    for round_ in range(args.rounds):
        for workload, spec in workloads:
            for name, directory in modules:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(directory))
                mask = ",".join(map(str, cpus(spec)))
                done = subprocess.run(["taskset", "-c", mask, sys.executable, "-c", WORKER, d, workload],
                                      capture_output=True, text=True, env=env, check=False)
                if done.returncode != 0:
                    raise SystemExit(f"{name} {workload}: {done.stderr}")
                times.setdefault((workload, name), []).append(float(done.stdout))
        print(f"round {round_ + 1} done", file=sys.stderr, flush=True)
    for workload, _ in workloads:
        first = statistics.median(times[(workload, modules[0][0])])
        for name, _ in modules:
            runs = times[(workload, name)]
            median = statistics.median(runs)
            print(f"{workload:>16} {name:>10}: median {median:9.2f} ms  range {min(runs):.2f}-{max(runs):.2f}"
                  f"  ratio to {modules[0][0]} {median / first:.3f}")
    print(json.dumps({f"{w}/{n}": t for (w, n), t in times.items()}))


if __name__ == "__main__":
    main()

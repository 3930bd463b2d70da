"""Two builds' table building and training timed in the same process.

    taskset -c 5-7 .venv/bin/python bench/train_inproc.py --module before=/tmp/before --module after=/tmp/after
    taskset -c 5-7 .venv/bin/python bench/train_inproc.py ... --columns 28 --only dt,gbm --calls 4

Like inproc.py for prediction: on a host whose speed moves from one minute to the next, the
two builds' calls alternate (before, after, after, before, ...), so a change of speed falls on
both alike, and each pair of calls gives one ratio; the median of the ratios is printed. Every
workload first checks that both builds give the same model (`serialize()` text) or, for a
`Table`, the same `n_rows`/`n_features` (and for `Table(x, y)` the same tree trained on it). Both builds need -fno-gnu-unique (see inproc.py).

Workloads, on `--rows` (default 2,000,000) rows of normal values and `--columns` (default
8,28,64) columns, a binary target from the first three: `table-x` (`Table(x)`), `table-xy`
(`Table(x, y)`), `dt` (a single tree), `gbm` (20 rounds), `rf` (10 trees). Each child process
runs one width, so its arrays are made once per width.
"""

from __future__ import annotations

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

from inproc import module_file, refuse_unique_symbols  # noqa: E402

WORKLOADS = ("table-x", "table-xy", "dt", "gbm", "rf")

# argv: rows, columns, calls, workloads (comma separated), then the builds' module files.
# Prints one JSON line: workload -> [median ratio of pairs, median seconds of each build].
CHILD = textwrap.dedent(
    """
    import gc, importlib.util, json, statistics, sys, time
    import numpy as np
    rows, columns, calls = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    workloads = sys.argv[4].split(",")
    modules = []
    for path in sys.argv[5:7]:
        spec = importlib.util.spec_from_file_location("wendlemoor", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        modules.append(module)
    rng = np.random.default_rng(7)
    x = rng.normal(size=(rows, columns))
    y = ((x[:, 0] + x[:, 1] * x[:, 2]) > 0).astype(np.float64)
    def work(module, name):
        if name == "table-x":
            return module.Table(x)
        if name == "table-xy":
            return module.Table(x, y)
        if name == "dt":
            return module.train(x, y)
        if name == "gbm":
            return module.train(x, y, algorithm="gbm", n_trees=20)
        return module.train(x, y, algorithm="rf", n_trees=10)
    def same(a, b):
        if hasattr(a, "serialize"):
            return a.serialize() == b.serialize()
        if (a.n_rows, a.n_features) != (b.n_rows, b.n_features):
            return False
        # A table's bins and canaries show in the tree trained on it.
        return name != "table-xy" or same(modules[0].train(a, max_depth=4),
                                           modules[1].train(b, max_depth=4))
    out = {}
    for name in workloads:
        if not same(work(modules[0], name), work(modules[1], name)):
            sys.exit(f"{name}: the two builds' results differ")
        times = ([], [])
        gc.disable()
        for k in range(calls):
            for which in ((0, 1) if k % 2 == 0 else (1, 0)):
                start = time.perf_counter()
                result = work(modules[which], name)
                times[which].append(time.perf_counter() - start)
                del result
        gc.enable()
        ratios = [b / a for a, b in zip(*times)]
        out[name] = [statistics.median(ratios), statistics.median(times[0]), statistics.median(times[1])]
    print(json.dumps(out))
    """
)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", required=True, help="NAME=DIR of a built module (twice)")
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--columns", default="8,28,64", help="widths, one child process each")
    parser.add_argument("--calls", type=int, default=6, help="timed calls of each build per workload")
    parser.add_argument("--only", default=",".join(WORKLOADS), help="workloads, comma separated")
    args = parser.parse_args()
    if len(args.module) != 2:
        parser.error("--module NAME=DIR is needed exactly twice")
    workloads = args.only.split(",")
    unknown = sorted(set(workloads) - set(WORKLOADS))
    if unknown:
        parser.error(f"unknown workloads {unknown}; known: {', '.join(WORKLOADS)}")
    modules = [entry.split("=", 1) for entry in args.module]
    names = [name for name, _ in modules]
    files = [module_file(directory) for _, directory in modules]
    for name, path in zip(names, files):
        refuse_unique_symbols(name, path)
    print(f"{args.rows} rows, {args.calls} calls of each build per workload; {names[1]} / {names[0]}", flush=True)
    for columns in args.columns.split(","):
        done = subprocess.run([sys.executable, "-c", CHILD, str(args.rows), columns, str(args.calls),
                               ",".join(workloads), *(os.path.abspath(f) for f in files)],
                              capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise SystemExit(f"{columns} columns: {done.stderr.strip()}")
        for name, (ratio, before, after) in json.loads(done.stdout).items():
            print(f"{columns:>3} columns  {name:<9} {before:8.3f} s -> {after:8.3f} s   paired median {ratio:.3f}",
                  flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Two builds of the module timed in the same process: their calls alternate in slices of a few
calls, so a change of the host's speed falls on both builds alike. Some virtual machines switch
between two speeds, about 2x apart, from one minute to the next. Fresh-process runs (ab.py,
spread.py) then move by several percent from round to round. Here each slice of one build is
compared with the next slice of the other, and the median of those ratios stays within a few
tenths of a percent from run to run.

    .venv/bin/cmake -S . -B /tmp/after -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-fno-gnu-unique \
        -DCMAKE_MAKE_PROGRAM=$PWD/.venv/bin/ninja -DPython3_EXECUTABLE=$PWD/.venv/bin/python
    .venv/bin/cmake --build /tmp/after --target wendlemoor    # and the same for the other build
    taskset -c 5 .venv/bin/python bench/inproc.py --module before=/tmp/before --module after=/tmp/after
    taskset -c 5-7 .venv/bin/python bench/inproc.py ... --rows 200000 --cores 3 --slice 2 --seconds 30
    taskset -c 5 .venv/bin/python bench/inproc.py ... --no-store-bypass

Both builds need -fno-gnu-unique. Python loads each extension module with RTLD_LOCAL, so each
build's functions and variables stay its own, except GNU unique symbols: the static variables
of inline functions and templates, which the dynamic loader binds once per process. Without the
flag, the second build would use the first one's. The flag changes how those variables are
bound, not the code that runs. The script refuses a build that exports any (`nm -D`).

The model is bench/callers.py's (200 boosted trees of depth 8 on 8 features), trained by the first
build and loaded by each from its IR text; `--ensemble forest` trains a forest on the same data
instead (100 trees of depth 12). Each build times its OptimizedModel by default, or with `--walk
model` the loaded Model itself, never optimized, whose walk runs on the calling thread. Each of
--runs child processes loads both builds and checks that they give the same bytes. It then times
--slice calls of each in turn for --seconds, taking turns at which build goes first. It prints
the two builds' fastest and median calls, the ratio of the second build to the first for each,
and the median ratio of paired slices. The summary gives the median of each ratio over the runs.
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
import store_bypass  # noqa: E402

# argv: model file, rows, physical cores, seconds, calls per slice, the call timed, the walk
# ("optimized" or "model"), then the builds' module files. Prints one JSON line.
CHILD = textwrap.dedent(
    """
    import gc, importlib.util, json, statistics, sys, time
    import numpy as np
    model_path, rows, cores, seconds, slice_calls, method, walk = sys.argv[1:8]
    rows, cores, seconds, slice_calls = int(rows), int(cores), float(seconds), int(slice_calls)
    modules = []
    for path in sys.argv[8:10]:
        spec = importlib.util.spec_from_file_location("wendlemoor", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        modules.append(module)
    text = open(model_path).read()
    batch = np.random.default_rng(1).normal(size=(rows, 8))
    def timed(module):
        model = module.Model.deserialize(text)
        return model if walk == "model" else model.optimize_inference(physical_cores=cores)
    calls = [getattr(timed(m), method) for m in modules]
    if calls[0](batch).tobytes() != calls[1](batch).tobytes():
        sys.exit("the two builds' results differ")
    for call in calls:
        for _ in range(3 * slice_calls):
            call(batch)
    gc.disable()
    times = ([], [])
    clock = time.perf_counter
    first = 0
    end = clock() + seconds
    while clock() < end:
        for which in (first, 1 - first):
            call, into = calls[which], times[which]
            for _ in range(slice_calls):
                start = clock()
                call(batch)
                into.append(clock() - start)
        first = 1 - first
    n = min(len(times[0]), len(times[1])) // slice_calls
    pairs = [statistics.median(times[1][k * slice_calls:(k + 1) * slice_calls]) /
             statistics.median(times[0][k * slice_calls:(k + 1) * slice_calls]) for k in range(n)]
    print(json.dumps({
        "calls": len(times[0]),
        "fastest": [min(t) * 1e6 for t in times],
        "median": [statistics.median(t) * 1e6 for t in times],
        "pairs": statistics.median(pairs),
    }))
    """
)


# --ensemble: its description and callers.MODEL's training keywords. Both are trained on
# callers.py's data; the boosted model is the one every other bench script times.
ENSEMBLES = {
    "boosting": ("200-tree boosted model", dict(algorithm="gbm", n_trees=200, canaries=0)),
    "forest": ("100-tree forest of depth 12", dict(algorithm="rf", n_trees=100, max_depth=12, canaries=0)),
}


def module_file(directory):
    names = [f for f in os.listdir(directory) if f.startswith("wendlemoor.") and f.endswith(".so")]
    if len(names) != 1:
        raise SystemExit(f"{directory}: expected one built wendlemoor module, found {names or 'none'}")
    return os.path.join(directory, names[0])


def refuse_unique_symbols(name, path):
    try:
        listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    except FileNotFoundError:
        raise SystemExit("nm (binutils) is needed to check the builds for GNU unique symbols")
    unique = [line.split()[-1] for line in listing.stdout.splitlines() if len(line.split()) == 3 and line.split()[1] == "u"]
    if unique:
        raise SystemExit(f"{name}: {len(unique)} GNU unique symbols (such as {unique[0]}); build it with "
                         f"-DCMAKE_CXX_FLAGS=-fno-gnu-unique, or the other build would use its variables")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", required=True, help="NAME=DIR of a built module (twice)")
    parser.add_argument("--rows", type=int, default=256)
    parser.add_argument("--cores", type=int, default=1, help="optimize_inference(physical_cores=...)")
    parser.add_argument("--walk", choices=("optimized", "model"), default="optimized",
                        help="time the OptimizedModel (default) or the loaded Model, not optimized")
    parser.add_argument("--ensemble", choices=("boosting", "forest"), default="boosting",
                        help="callers.py's 200 boosted trees (default) or a forest of 100 trees of depth 12")
    parser.add_argument("--seconds", type=float, default=10.0, help="timed calls per run (default 10)")
    parser.add_argument("--slice", type=int, default=20, help="calls of one build before the other's (default 20)")
    parser.add_argument("--runs", type=int, default=4, help="child processes (default 4)")
    parser.add_argument("--call", choices=("predict", "predict_proba"), default="predict_proba")
    store_bypass.add_flag(parser)
    args = parser.parse_args()
    if len(args.module) != 2:
        parser.error("--module NAME=DIR is needed exactly twice")
    if args.walk == "model" and args.cores != 1:
        parser.error("--cores is optimize_inference's: a Model walks on the calling thread alone")
    modules = [entry.split("=", 1) for entry in args.module]
    names = [name for name, _ in modules]
    files = [module_file(directory) for _, directory in modules]
    for name, path in zip(names, files):
        refuse_unique_symbols(name, path)
    timed = "Model" if args.walk == "model" else f"OptimizedModel (physical_cores={args.cores})"
    print(f"{timed}.{args.call} of the {ENSEMBLES[args.ensemble][0]}, {args.rows} rows, slices of {args.slice} calls; "
          f"{store_bypass.mode_name(args.no_store_bypass)}; {names[1]} / {names[0]}", flush=True)
    runs = []
    with tempfile.TemporaryDirectory() as scratch:
        model = os.path.join(scratch, "model.json")
        env = dict(os.environ, PYTHONPATH=os.path.abspath(modules[0][1]))
        subprocess.run([sys.executable, "-c", callers.MODEL, model, "-", json.dumps(ENSEMBLES[args.ensemble][1])],
                       check=True, env=env)
        program = store_bypass.prologue(args.no_store_bypass) + CHILD
        for run in range(args.runs):
            done = subprocess.run([sys.executable, "-c", program, model, str(args.rows), str(args.cores),
                                   str(args.seconds), str(args.slice), args.call, args.walk,
                                   *(os.path.abspath(f) for f in files)],
                                  capture_output=True, text=True, check=False)
            if done.returncode != 0:
                raise SystemExit(f"run {run + 1}: {done.stderr.strip()}")
            figures = json.loads(done.stdout)
            fastest, median = figures["fastest"], figures["median"]
            runs.append((fastest[1] / fastest[0], median[1] / median[0], figures["pairs"]))
            print(f"run {run + 1}: {figures['calls']} calls each; fastest {fastest[1]:.1f} / {fastest[0]:.1f} µs "
                  f"({runs[-1][0]:.4f}); median {median[1]:.1f} / {median[0]:.1f} µs ({runs[-1][1]:.4f}); "
                  f"paired slices {runs[-1][2]:.4f}", flush=True)
    print("median over runs: fastest {:.4f}, median {:.4f}, paired slices {:.4f}".format(
        *(statistics.median(r[i] for r in runs) for i in range(3))))


if __name__ == "__main__":
    main()

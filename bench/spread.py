#!/usr/bin/env python3
"""How far the speed of one caller varies from process to process: builds of the module compared
in fresh processes, each loading the 200-tree boosted model of callers.py from its IR text and
timing calls of 2,048 and of 20,000 rows alone (one thread, nothing else in the process).

    taskset -c 5-7 .venv/bin/python bench/spread.py --module before=DIR --module after=build
    .venv/bin/python bench/spread.py --module a=DIR --processes 20 --rows 2048 --cpus 1

A process's speed can depend on where its buffers happened to land (on processors that match the
tree walk's loads with earlier stores by their low 12 address bits first), which stays the same
for the whole process but changes from one process to the next; one process, or the median over
a few, hides that. So every process reports its own median, and the output lists them all.

Each process runs under the last --cpus CPUs of spread.py's own set (default 3) with
optimize_inference(physical_cores=--cpus), predicts each batch (--rows, standard normal rows of
8 columns; --inputs different ones of each size, predicted in turn, default 1) for a warm-up of a
fifth of a second, then times calls for about --seconds (at least 30 calls) and keeps their
median, and the thread CPU time per call beside it. Processes of the
builds interleave (process 1 of every build, then process 2...). Prints, per row count and
build, every process's median in ms in the order they ran, their fastest, slowest and
slowest/fastest, and the median CPU time per call; then every figure as JSON.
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

# argv: model file, physical cores, seconds, row counts, inputs. Prints JSON: per row count, the
# median call in ms and the median thread CPU time per call in ms.
WORKER = textwrap.dedent(
    """
    import gc, json, sys, time
    import numpy as np
    import wendlemoor as wm
    path, cores, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    counts = [int(v) for v in sys.argv[4].split(",")]
    inputs = int(sys.argv[5])
    fast = wm.Model.deserialize(open(path).read()).optimize_inference(physical_cores=cores)
    rows = [np.random.default_rng(1 + k).normal(size=(max(counts), 8)) for k in range(inputs)]
    result = {}
    for n in counts:
        batches = [r[:n].copy() for r in rows]
        calls, start = 0, time.perf_counter()
        while calls < 5 or time.perf_counter() - start < 0.2:
            fast.predict(batches[calls % inputs])
            calls += 1
        reps = max(30, round(seconds / ((time.perf_counter() - start) / calls)))
        gc.disable()
        wall, cpu = [], []
        for i in range(reps):
            batch = batches[i % inputs]
            w, c = time.perf_counter(), time.thread_time()
            fast.predict(batch)
            cpu.append(time.thread_time() - c)
            wall.append(time.perf_counter() - w)
        gc.enable()
        result[n] = {"ms": sorted(wall)[reps // 2] * 1e3, "cpu_ms": sorted(cpu)[reps // 2] * 1e3, "calls": reps}
    print(json.dumps(result))
    """
)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", help="NAME=DIR of a built module")
    parser.add_argument("--processes", type=int, default=10, help="fresh processes per build (default 10)")
    parser.add_argument("--rows", default="2048,20000", help="row counts of the calls, comma-separated")
    parser.add_argument("--cpus", type=int, default=3, help="the last CPUs of the set each process runs on")
    parser.add_argument("--seconds", type=float, default=1.0, help="timed calls per row count, in seconds")
    parser.add_argument("--inputs", type=int, default=1, help="different batches of each size, predicted in turn")
    args = parser.parse_args()
    if not args.module:
        parser.error("--module NAME=DIR is required")
    modules = [entry.split("=", 1) for entry in args.module]
    counts = [int(v) for v in args.rows.split(",")]
    allowed = sorted(os.sched_getaffinity(0))
    if args.cpus > len(allowed):
        raise SystemExit(f"{args.cpus} CPUs asked, {len(allowed)} in spread.py's set")
    mask = ",".join(map(str, allowed[-args.cpus:]))
    figures = {}
    with tempfile.TemporaryDirectory() as scratch:
        model = os.path.join(scratch, "model.json")
        env = dict(os.environ, PYTHONPATH=os.path.abspath(modules[0][1]))
        subprocess.run([sys.executable, "-c", callers.MODEL, model, "-"], check=True, env=env)
        for process in range(args.processes):
            for name, directory in modules:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(directory))
                done = subprocess.run(["taskset", "-c", mask, sys.executable, "-c", WORKER, model, str(args.cpus),
                                       str(args.seconds), args.rows, str(args.inputs)], capture_output=True, text=True, env=env,
                                      check=False)
                if done.returncode != 0 or done.stderr:
                    raise SystemExit(f"{name}: exit {done.returncode}\n{done.stderr}")
                for n, figure in json.loads(done.stdout).items():
                    figures.setdefault((int(n), name), []).append(figure)
            print(f"process {process + 1} of every build done", file=sys.stderr, flush=True)
    for n in counts:
        print(f"{n} rows on {args.cpus} CPUs: each process's median call (ms), in the order they ran")
        for name, _ in modules:
            runs = figures[(n, name)]
            ms = [f["ms"] for f in runs]
            cpu = statistics.median(f["cpu_ms"] for f in runs)
            print(f"  {name:>10}: {' '.join(f'{v:.2f}' for v in ms)}")
            print(f"  {'':>10}  fastest {min(ms):.2f}  slowest {max(ms):.2f}  slowest/fastest {max(ms) / min(ms):.3f}"
                  f"  CPU per call {cpu:.2f}")
    print(json.dumps({f"rows{n}/{name}": runs for (n, name), runs in figures.items()}))


if __name__ == "__main__":
    main()

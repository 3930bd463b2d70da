#!/usr/bin/env python3
"""How far the speed of one caller varies from process to process, and within a process: builds of
the module compared in fresh processes, each loading the 200-tree boosted model of callers.py from
its IR text and timing calls of 2,048 and of 20,000 rows alone (one thread, nothing else in the
process).

    taskset -c 5-7 .venv/bin/python bench/spread.py --module before=DIR --module after=build
    taskset -c 4 .venv/bin/python bench/spread.py --module a=DIR --module b=build --rows 256 --cpus 1 \\
        --warmup-calls 200 --calls 1500 --processes 40

A process's speed can depend on things no code chooses: where its buffers landed, and what the
processor has learned about its loads and stores, which can differ with nothing more than the way
the process was started. One process, or the median over a few, hides that. So every process
reports its own median call and its share of slow calls (slower than --slow times its own fastest
call), and the output lists them all.

Ways of starting a process (--start, any of them, comma-separated; default venv,copy):
- venv: a virtual environment made for the build (python -m venv, numpy reached through a .pth
  file naming this interpreter's site-packages), the module copied into its site-packages, and the
  process started as that environment's python;
- copy: the module copied to a folder of its own, put first on PYTHONPATH;
- dir: the build directory itself on PYTHONPATH.
Each way runs with the environment padded by each of --pad KiB (a variable of that size; default
0,4,64). A build's processes go through every way and padding in turn.

Each process runs under the last --cpus CPUs of spread.py's own set (default 3) with
optimize_inference(physical_cores=--cpus), predicts each batch (--rows, standard normal rows of
8 columns; --inputs different ones of each size, predicted in turn, default 1) for a warm-up of a
fifth of a second (or --warmup-calls calls), then times calls for about --seconds (at least 30
calls; or exactly --calls). With --no-store-bypass every process runs with speculative store
bypass disabled (see bench/store_bypass.py). Processes of the builds interleave (process 1 of
every build, then process 2...). Prints, per row count and build, every process's median in ms and share of slow
calls in the order they ran (with the way it was started), then the fastest and slowest median,
slowest/fastest, the largest share of slow calls, how many processes had any slow call, how many
had more than 10 %, and the median CPU time per call; then every figure as JSON.
"""

import argparse
import itertools
import json
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import callers  # noqa: E402  (its model: one definition for every bench script)
import store_bypass  # noqa: E402

# argv[1]: JSON of the settings. Prints JSON: per row count, the median call in ms, the fastest,
# the share of calls slower than `slow` times the fastest, and the median thread CPU time per call.
WORKER = textwrap.dedent(
    """
    import gc, json, sys, time
    import numpy as np
    import wendlemoor as wm
    s = json.loads(sys.argv[1])
    fast = wm.Model.deserialize(open(s["model"]).read()).optimize_inference(physical_cores=s["cores"])
    counts, inputs = s["rows"], s["inputs"]
    rows = [np.random.default_rng(1 + k).normal(size=(max(counts), 8)) for k in range(inputs)]
    result = {}
    for n in counts:
        batches = [r[:n].copy() for r in rows]
        calls, start = 0, time.perf_counter()
        while (calls < s["warmup_calls"]) if s["warmup_calls"] else (calls < 5 or time.perf_counter() - start < 0.2):
            fast.predict(batches[calls % inputs])
            calls += 1
        reps = s["calls"] or max(30, round(s["seconds"] / ((time.perf_counter() - start) / calls)))
        gc.disable()
        wall, cpu = [], []
        for i in range(reps):
            batch = batches[i % inputs]
            w, c = time.perf_counter(), time.thread_time()
            fast.predict(batch)
            cpu.append(time.thread_time() - c)
            wall.append(time.perf_counter() - w)
        gc.enable()
        fastest = min(wall)
        result[n] = {"ms": sorted(wall)[reps // 2] * 1e3, "fastest_ms": fastest * 1e3,
                     "slow": sum(w > s["slow"] * fastest for w in wall) / reps,
                     "cpu_ms": sorted(cpu)[reps // 2] * 1e3, "calls": reps, "file": wm.__file__}
    print(json.dumps(result))
    """
)

WAYS = ("venv", "copy", "dir")


def module_file(directory):
    found = sorted(Path(directory).glob("wendlemoor*.so"))
    if not found:
        raise SystemExit(f"no wendlemoor*.so in {directory}")
    return found[0]


def prepare(scratch, name, directory, ways):
    """The interpreter and PYTHONPATH of each way of starting a process of build `name`."""
    so = module_file(directory)
    starts = {}
    if "dir" in ways:
        starts["dir"] = (sys.executable, os.path.abspath(directory))
    if "copy" in ways:
        folder = Path(scratch) / f"copy-{name}"
        folder.mkdir()
        shutil.copy2(so, folder / so.name)
        starts["copy"] = (sys.executable, str(folder))
    if "venv" in ways:
        venv = Path(scratch) / f"venv-{name}"
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
        python = venv / "bin" / "python"
        site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                              check=True, capture_output=True, text=True).stdout.strip()
        # numpy from the interpreter running spread.py.
        Path(site, "bench_base.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
        shutil.copy2(so, Path(site) / so.name)
        starts["venv"] = (str(python), None)
    return starts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", help="NAME=DIR of a built module")
    parser.add_argument("--processes", type=int, default=10, help="fresh processes per build (default 10)")
    parser.add_argument("--rows", default="2048,20000", help="row counts of the calls, comma-separated")
    parser.add_argument("--cpus", type=int, default=3, help="the last CPUs of the set each process runs on")
    parser.add_argument("--seconds", type=float, default=1.0, help="timed calls per row count, in seconds")
    parser.add_argument("--calls", type=int, default=0, help="timed calls per row count (instead of --seconds)")
    parser.add_argument("--warmup-calls", type=int, default=0, help="warm-up calls (instead of a fifth of a second)")
    parser.add_argument("--inputs", type=int, default=1, help="different batches of each size, predicted in turn")
    parser.add_argument("--start", default="venv,copy", help="ways of starting a process: venv, copy, dir")
    parser.add_argument("--pad", default="0,4,64", help="KiB the environment is padded by, comma-separated")
    parser.add_argument("--slow", type=float, default=1.35, help="a call is slow above this times the fastest")
    store_bypass.add_flag(parser)
    args = parser.parse_args()
    if not args.module:
        parser.error("--module NAME=DIR is required")
    modules = [entry.split("=", 1) for entry in args.module]
    counts = [int(v) for v in args.rows.split(",")]
    ways = args.start.split(",")
    if any(w not in WAYS for w in ways):
        parser.error(f"--start takes {', '.join(WAYS)}")
    pads = [int(v) for v in args.pad.split(",")]
    allowed = sorted(os.sched_getaffinity(0))
    if args.cpus > len(allowed):
        raise SystemExit(f"{args.cpus} CPUs asked, {len(allowed)} in spread.py's set")
    mask = ",".join(map(str, allowed[-args.cpus:]))
    cases = list(itertools.product(ways, pads))
    figures = {}
    worker = store_bypass.prologue(args.no_store_bypass) + WORKER
    print(store_bypass.mode_name(args.no_store_bypass), flush=True)
    with tempfile.TemporaryDirectory() as scratch:
        model = os.path.join(scratch, "model.json")
        env = dict(os.environ, PYTHONPATH=os.path.abspath(modules[0][1]))
        subprocess.run([sys.executable, "-c", callers.MODEL, model, "-"], check=True, env=env)
        starts = {name: prepare(scratch, name, directory, ways) for name, directory in modules}
        settings = json.dumps({"model": model, "cores": args.cpus, "seconds": args.seconds, "calls": args.calls,
                               "warmup_calls": args.warmup_calls, "rows": counts, "inputs": args.inputs,
                               "slow": args.slow})
        for process in range(args.processes):
            way, pad = cases[process % len(cases)]
            for name, _ in modules:
                python, path = starts[name][way]
                env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "BENCH_PAD")}
                if path:
                    env["PYTHONPATH"] = path
                if pad:
                    env["BENCH_PAD"] = "x" * (pad * 1024)
                done = subprocess.run(["taskset", "-c", mask, python, "-c", worker, settings], capture_output=True,
                                      text=True, env=env, check=False)
                if done.returncode != 0 or done.stderr:
                    raise SystemExit(f"{name}: exit {done.returncode}\n{done.stderr}")
                for n, figure in json.loads(done.stdout).items():
                    figure["start"] = f"{way}+{pad}k"
                    figures.setdefault((int(n), name), []).append(figure)
            print(f"process {process + 1} of every build done", file=sys.stderr, flush=True)
    for n in counts:
        print(f"{n} rows on {args.cpus} CPUs: each process's median call (ms) / share of calls slower than "
              f"{args.slow} x its fastest, in the order they ran")
        for name, _ in modules:
            runs = figures[(n, name)]
            ms = [f["ms"] for f in runs]
            slow = [f["slow"] for f in runs]
            cpu = statistics.median(f["cpu_ms"] for f in runs)
            print(f"  {name:>10}: " + " ".join(f"{f['ms']:.2f}/{f['slow'] * 100:.0f}%" for f in runs))
            by_way = {}
            for f in runs:
                by_way.setdefault(f["start"], []).append(f["ms"])
            print(f"  {'':>10}  fastest {min(ms):.3f}  slowest {max(ms):.3f}  slowest/fastest {max(ms) / min(ms):.3f}"
                  f"  most slow calls {max(slow) * 100:.1f}%  processes with slow calls {sum(s > 0 for s in slow)}"
                  f"/{len(slow)}  over 10% {sum(s > 0.10 for s in slow)}  CPU per call {cpu:.3f}")
            print(f"  {'':>10}  median per start: " +
                  "  ".join(f"{way} {statistics.median(v):.3f}" for way, v in by_way.items()))
    print(json.dumps({f"rows{n}/{name}": runs for (n, name), runs in figures.items()}))


if __name__ == "__main__":
    main()

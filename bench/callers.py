"""How callers that share one OptimizedModel share the CPUs. Builds of the module are compared in
one interleaved run: every measurement is a fresh process under `taskset -c MASK`, and each run
measures every build in turn (A, B, C, then A, B, C...); medians over the runs close the output.

Fairness (default): several threads call predict with 50,000 rows on the same optimized model for
a fixed time and each thread's completed calls are counted.

    .venv/bin/python bench/callers.py --module base=DIR --module new=build \\
        --masks '0-1 0-2' --callers 4,8 --seconds 20 --runs 3

Prints, per mask, caller count and build, each run's fewest and most calls per thread, their
ratio, and the calls and rows per second of all threads together.

With `--models N` the callers are split evenly over N optimized models, each loaded and optimized
on its own, thread i calling model i % N (the process's shared worker threads help the calls of
every model, and its turns are taken by all of them: one set of each per thread limit; each
model's physical_cores bounds the threads of one call): the same IR text loaded N times, or with
`--distinct` N models trained alike but for their seed. Prints the fewest and most calls per thread over all threads
and within each model, each model's total, and the ratio of the largest model total to the
smallest; with `--distinct` also each model's time per call alone (median of 5, before the
callers start), since models of different sizes complete different numbers of calls in the same
time.

    .venv/bin/python bench/callers.py --module base=DIR --module new=build \\
        --masks 5-7 --callers 8 --models 2 --distinct --seconds 20

Probe (`--probe ROWS[,ROWS...] --callers C --calls N`): how long a small call waits behind big
ones. The main thread first times N calls of ROWS fresh random rows alone, then starts C threads
that each predict 200,000 rows in a loop, gives them 0.5 s, and times the same N calls beside
them; both in the same process, on the same model, so the two differ only in the background
callers. Prints the median and 90th percentile in ms of each (and the 99th beside), and beside /
alone.

Small callers (`--small ROWS --callers T --seconds S`): T threads each make ROWS-row calls for S
seconds, after one thread alone did the same for S seconds in the same process. Prints the calls
of the one thread, the total of the T threads and their ratio (how far T callers of small batches
scale over one).

One piece (`--piece ROWS --calls N`, default 4096 rows, 20 calls): how long one call of ROWS rows
takes alone on two big models, a 2,000-round boosted model (canaries=0) and a default forest
(1,000 trees), both trained on the data below: a call of 4,096 rows is one piece of evaluation, on
one thread. Each process loads both, makes 3 untimed calls on each, then times N calls of fresh
random rows (drawn outside the timed span) on each, and prints the median wall time and the median
CPU time of the calling thread (time.thread_time), in ms. Under a mask of one CPU the whole call runs
on the calling thread, so the two agree on a quiet machine.

`--ctrl-c` measures how soon a SIGINT reaches a main thread that predicts 2,000,000 rows on a
200-tree forest while 7 other threads keep the model busy (seconds from the signal to
KeyboardInterrupt; `--signals` per process).

The boosted model (200 trees, 8 features) is trained once by the first build and loaded from its
IR JSON by every process (so are the further models of `--distinct`, trained with seeds 1, 2...);
`--physical-cores` is passed to optimize_inference. With `--no-store-bypass` every measuring
process runs with speculative store bypass disabled (see bench/store_bypass.py).
"""

import argparse
import itertools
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

FAIR_ROWS = 50000

# argv[1] output path, argv[2] the training seed or "-" for none (the model of every mode but
# the further models of --distinct), argv[3] (optional) the training keywords as JSON, by default
# those of the 200-tree boosted model.
MODEL = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import wendlemoor as wm
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 8))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    seed = None if sys.argv[2] == "-" else int(sys.argv[2])
    options = json.loads(sys.argv[3]) if len(sys.argv) > 3 else dict(algorithm="gbm", n_trees=200, canaries=0)
    model = wm.train(x, y, seed=seed, **options)
    open(sys.argv[1], "w").write(model.to_ir_json())
    """
)

# The big models of --piece: name, training keywords.
PIECE_MODELS = [
    ("boosted-2000", dict(algorithm="gbm", n_trees=2000, canaries=0)),
    ("forest-1000", dict(algorithm="rf")),
]

# Shared by the scripts below: argv[1] model path, argv[2] physical_cores or "-".
LOAD = textwrap.dedent(
    """
    import json, sys, threading, time
    import numpy as np
    import wendlemoor as wm
    cores = sys.argv[2]
    fast = wm.Model.deserialize(open(sys.argv[1]).read()).optimize_inference(None if cores == "-" else int(cores))
    """
)

# argv[1] a JSON list of model paths (a path may repeat: each entry is loaded and optimized on
# its own), argv[2] physical_cores or "-", argv[3] callers, argv[4] seconds. Thread i calls model
# i % len(paths). Prints the calls of each thread, and with several models each one's time per
# call alone.
SHARE = textwrap.dedent(
    f"""
    import json, statistics, sys, threading, time
    import numpy as np
    import wendlemoor as wm
    paths, cores = json.loads(sys.argv[1]), sys.argv[2]
    models = [wm.Model.deserialize(open(path).read()).optimize_inference(None if cores == "-" else int(cores))
              for path in paths]
    callers, seconds = int(sys.argv[3]), float(sys.argv[4])
    big = np.random.default_rng(1).normal(size=({FAIR_ROWS}, 8))
    alone = []
    for fast in models:
        fast.predict(big)
        if len(models) > 1:
            times = []
            for _ in range(5):
                begin = time.perf_counter()
                fast.predict(big)
                times.append(time.perf_counter() - begin)
            alone.append(statistics.median(times))
    counts = [0] * callers
    start = threading.Barrier(callers)
    def work(i):
        fast = models[i % len(models)]
        start.wait()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            fast.predict(big)
            counts[i] += 1
    threads = [threading.Thread(target=work, args=(i,)) for i in range(callers)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(json.dumps({{"counts": counts, "alone": alone}}))
    """
)

# The probe's rows are drawn anew for every call, outside the timed span, so no call finds the
# previous call's rows in cache.
PROBE = LOAD + textwrap.dedent(
    """
    rows, callers, calls = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    rng = np.random.default_rng()
    def timed():
        times = []
        for _ in range(calls):
            x = rng.normal(size=(rows, 8))
            begin = time.perf_counter()
            fast.predict(x)
            times.append(time.perf_counter() - begin)
        return times
    for _ in range(5):
        fast.predict(rng.normal(size=(rows, 8)))
    alone = timed()
    stop = False
    background = [0] * callers
    def busy(i):
        big = np.random.default_rng(100 + i).normal(size=(200000, 8))
        while not stop:
            fast.predict(big)
            background[i] += 1
    threads = [threading.Thread(target=busy, args=(i,)) for i in range(callers)]
    for t in threads: t.start()
    time.sleep(0.5)
    beside = timed()
    stop = True
    for t in threads: t.join()
    print(json.dumps({"alone": alone, "beside": beside, "background": background}))
    """
)

# Each thread cycles through its own 64 batches, drawn before the clock starts.
SMALL = LOAD + textwrap.dedent(
    """
    rows, callers, seconds = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    def phase(n):
        counts = [0] * n
        batches = [[np.random.default_rng(1000 * n + i).normal(size=(rows, 8)) for _ in range(64)]
                   for i in range(n)]
        start = threading.Barrier(n)
        def work(i):
            mine = batches[i]
            fast.predict(mine[0])
            start.wait()
            end = time.monotonic() + seconds
            k = 0
            while time.monotonic() < end:
                fast.predict(mine[k & 63])
                k += 1
            counts[i] = k
        threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
        for t in threads: t.start()
        for t in threads: t.join()
        return counts
    alone = phase(1)
    together = phase(callers)
    print(json.dumps({"alone": alone[0], "threads": together}))
    """
)

# argv[1] a JSON list of [name, model path], argv[2] physical_cores or "-", argv[3] rows, argv[4]
# timed calls. Prints each model's wall and calling-thread CPU times of every timed call.
PIECE = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import wendlemoor as wm
    named, cores = json.loads(sys.argv[1]), sys.argv[2]
    rows, calls = int(sys.argv[3]), int(sys.argv[4])
    rng = np.random.default_rng()
    out = {}
    for name, path in named:
        fast = wm.Model.deserialize(open(path).read()).optimize_inference(None if cores == "-" else int(cores))
        for _ in range(3):
            fast.predict(rng.normal(size=(rows, 8)))
        wall, cpu = [], []
        for _ in range(calls):
            x = rng.normal(size=(rows, 8))
            begin, begin_cpu = time.perf_counter(), time.thread_time()
            fast.predict(x)
            cpu.append(time.thread_time() - begin_cpu)
            wall.append(time.perf_counter() - begin)
        out[name] = {"wall": wall, "cpu": cpu}
    print(json.dumps(out))
    """
)

CTRL_C = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np
    import wendlemoor as wm
    # Started from a background job, Python would keep SIGINT ignored and every call would finish.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signals = int(sys.argv[2])
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 8))
    # Labels no single split separates, so that the trees grow to their full depth and the big
    # call takes seconds: a sign of x0 alone gave trees of one split, whose 2,000,000 rows were
    # done before the signal came.
    y = (np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + rng.normal(scale=0.5, size=20000) > 0).astype(np.int64)
    fast = wm.train(x, y, algorithm="rf", n_trees=200, max_depth=10).optimize_inference()
    mid, big = np.tile(x, (5, 1)), np.tile(x, (100, 1))
    stop = False
    def busy():
        while not stop:
            fast.predict(mid)
    threads = [threading.Thread(target=busy) for _ in range(7)]
    for t in threads: t.start()
    time.sleep(0.5)
    for _ in range(signals):
        sent = []
        def send():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        timer = threading.Timer(0.3, send)
        timer.start()
        try:
            fast.predict(big)
            print("finished-before-the-signal", flush=True)
        except KeyboardInterrupt:
            print(f"{time.monotonic() - sent[0]:.3f}", flush=True)
        timer.join()
    stop = True
    for t in threads: t.join()
    """
)


def run(args, module_dir, mask, script, *argv):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    script = store_bypass.prologue(args.no_store_bypass) + script
    done = subprocess.run(["taskset", "-c", mask, sys.executable, "-c", script, *map(str, argv)],
                          capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0 or done.stderr:
        raise SystemExit(f"{module_dir} under {mask}: exit {done.returncode}\n{done.stderr}")
    return done.stdout


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def ints(text):
    return [int(v) for v in text.split(",")]


def interleaved(args, modules, masks, *axes):
    """Every measurement of one run in turn, each build right after the other for the same
    setting (A, B, C, then A, B, C...), the whole repeated --runs times: yields the mask, one
    value of each axis, and the build's name and directory."""
    for _ in range(args.runs):
        for setting in itertools.product(masks, *axes):
            for name, directory in modules:
                yield (*setting, name, directory)


def spread(counts):
    """Most calls of one thread over fewest (a thread that completed none counts as one)."""
    return max(counts) / max(min(counts), 1)


def per_model(counts, n):
    """The calls of each model's threads (thread i calls model i % n)."""
    return [counts[k::n] for k in range(n)]


def fairness(args, modules, masks, models):
    n = len(models)
    results = {}
    for mask, callers, name, directory in interleaved(args, modules, masks, ints(args.callers)):
        out = json.loads(run(args, directory, mask, SHARE, json.dumps(models), args.physical_cores, callers, args.seconds))
        counts = out["counts"]
        results.setdefault((mask, callers, name), []).append(out)
        calls = sum(counts) / args.seconds
        line = (f"mask {mask:>6} callers {callers} {name:>8}: {min(counts)}-{max(counts)}"
                f" ratio {spread(counts):.2f}"
                f" total {calls:.2f} calls/s {calls * FAIR_ROWS / 1e6:.2f} Mrows/s  {counts}")
        if n > 1:
            groups = per_model(counts, n)
            totals = [sum(g) for g in groups]
            line += "".join(f"\n    model {k}: {min(g)}-{max(g)} ratio {spread(g):.2f} total {sum(g)}"
                            f" ({sum(g) / args.seconds:.2f} calls/s)"
                            + (f", alone {out['alone'][k] * 1e3:.1f} ms per call" if args.distinct else "")
                            for k, g in enumerate(groups))
            line += f"\n    models' totals {totals}: ratio {spread(totals):.2f}"
        print(line, flush=True)
    print("\nmedians over the runs")
    for (mask, callers, name), outs in results.items():
        runs = [o["counts"] for o in outs]
        ratio = statistics.median(spread(c) for c in runs)
        calls = statistics.median(sum(c) / args.seconds for c in runs)
        spans = ", ".join(f"{min(c)}-{max(c)}" for c in runs)
        print(f"mask {mask:>6} callers {callers} {name:>8}: {spans}; ratio {ratio:.2f};"
              f" total {calls:.2f} calls/s {calls * FAIR_ROWS / 1e6:.2f} Mrows/s")
        if n > 1:
            for k in range(n):
                groups = [per_model(c, n)[k] for c in runs]
                spans = ", ".join(f"{min(g)}-{max(g)}" for g in groups)
                alone = (f"; alone {statistics.median(o['alone'][k] for o in outs) * 1e3:.1f} ms per call"
                         if args.distinct else "")
                print(f"    model {k}: {spans}; ratio {statistics.median(spread(g) for g in groups):.2f};"
                      f" total {statistics.median(sum(g) / args.seconds for g in groups):.2f} calls/s{alone}")
            totals = statistics.median(spread([sum(g) for g in per_model(c, n)]) for c in runs)
            print(f"    models' totals: ratio {totals:.2f}")


def probe(args, modules, masks, model):
    results = {}
    for mask, rows, callers, name, directory in interleaved(args, modules, masks, ints(args.probe), ints(args.callers)):
        out = json.loads(run(args, directory, mask, PROBE, model, args.physical_cores, rows, callers, args.calls))
        alone, beside = statistics.median(out["alone"]), statistics.median(out["beside"])
        tail = percentile(out["beside"], 0.99)
        results.setdefault((mask, rows, callers, name), []).append((alone, beside, tail))
        print(f"mask {mask:>6} rows {rows:>6} callers {callers} {name:>8}:"
              f" alone {alone * 1e3:.3f} ms (p90 {percentile(out['alone'], 0.9) * 1e3:.3f})"
              f" beside {beside * 1e3:.3f} ms (p90 {percentile(out['beside'], 0.9) * 1e3:.3f},"
              f" p99 {tail * 1e3:.3f})"
              f" ratio {beside / alone:.2f}  background calls {out['background']}", flush=True)
    print("\nmedians over the runs (ms; ratio = beside / alone; p99 = 99th percentile beside)")
    for (mask, rows, callers, name), runs in results.items():
        alone = statistics.median(a for a, _, _ in runs)
        beside = statistics.median(b for _, b, _ in runs)
        tail = statistics.median(t for _, _, t in runs)
        ratio = statistics.median(b / a for a, b, _ in runs)
        print(f"mask {mask:>6} rows {rows:>6} callers {callers} {name:>8}:"
              f" alone {alone * 1e3:.3f} beside {beside * 1e3:.3f} p99 {tail * 1e3:.3f} ratio {ratio:.2f}")


def small(args, modules, masks, model):
    results = {}
    for mask, callers, name, directory in interleaved(args, modules, masks, ints(args.callers)):
        out = json.loads(run(args, directory, mask, SMALL, model, args.physical_cores, args.small, callers, args.seconds))
        alone, counts = out["alone"], out["threads"]
        results.setdefault((mask, callers, name), []).append((alone, sum(counts)))
        print(f"mask {mask:>6} rows {args.small} threads {callers} {name:>8}: one thread {alone}"
              f" calls, {callers} threads {sum(counts)} ({min(counts)}-{max(counts)}),"
              f" ratio {sum(counts) / max(alone, 1):.2f}", flush=True)
    print("\nmedians over the runs (calls in the whole time; ratio = threads' total / one thread)")
    for (mask, callers, name), runs in results.items():
        alone = statistics.median(a for a, _ in runs)
        total = statistics.median(t for _, t in runs)
        ratio = statistics.median(t / max(a, 1) for a, t in runs)
        print(f"mask {mask:>6} rows {args.small} threads {callers} {name:>8}: one thread {alone:.0f}"
              f" threads {total:.0f} ratio {ratio:.2f}")


def piece(args, modules, masks, named):
    results = {}
    for mask, name, directory in interleaved(args, modules, masks):
        out = json.loads(run(args, directory, mask, PIECE, json.dumps(named), args.physical_cores, args.piece, args.calls))
        for model, times in out.items():
            wall, cpu = statistics.median(times["wall"]), statistics.median(times["cpu"])
            results.setdefault((mask, model, name), []).append((wall, cpu))
            print(f"mask {mask:>6} rows {args.piece} {model} {name:>8}: wall {wall * 1e3:.1f} ms"
                  f" (range {min(times['wall']) * 1e3:.1f}-{max(times['wall']) * 1e3:.1f}),"
                  f" calling thread's CPU {cpu * 1e3:.1f} ms", flush=True)
    print(f"\nmedians over the runs of each process's median of {args.calls} calls (ms)")
    for (mask, model, name), runs in results.items():
        walls = ", ".join(f"{w * 1e3:.1f}" for w, _ in runs)
        cpus = ", ".join(f"{c * 1e3:.1f}" for _, c in runs)
        print(f"mask {mask:>6} rows {args.piece} {model} {name:>8}:"
              f" wall {statistics.median(w for w, _ in runs) * 1e3:.1f} ({walls});"
              f" calling thread's CPU {statistics.median(c for _, c in runs) * 1e3:.1f} ({cpus})")


def ctrl_c(args, modules, masks):
    results = {}
    for mask, name, directory in interleaved(args, modules, masks):
        latencies = run(args, directory, mask, CTRL_C, "-", args.signals).split()
        results.setdefault((mask, name), []).extend(latencies)
        print(f"mask {mask} {name}: {' '.join(latencies)}", flush=True)
    print("\nmedians over all signals (s)")
    for (mask, name), latencies in results.items():
        caught = [float(v) for v in latencies if v != "finished-before-the-signal"]
        missed = len(latencies) - len(caught)
        median = f"{statistics.median(caught):.3f}" if caught else "-"
        print(f"mask {mask} {name}: median {median} max {max(caught, default=float('nan')):.3f}"
              f" of {len(caught)}" + (f", {missed} finished before the signal" if missed else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", required=True, help="NAME=DIR of a built module")
    parser.add_argument("--masks", default="0-1 0-2", help="CPU lists for taskset, separated by spaces")
    parser.add_argument("--callers", default="4,8", help="comma-separated; background threads with --probe")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--physical-cores", default="-", help="optimize_inference's physical_cores (default: none given)")
    parser.add_argument("--models", type=int, default=1,
                        help="fairness: split the callers evenly over this many separately optimized models")
    parser.add_argument("--distinct", action="store_true",
                        help="with --models: models trained with different seeds, not one model loaded again")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--probe", metavar="ROWS", help="time calls of ROWS rows (comma-separated) beside big callers")
    mode.add_argument("--small", metavar="ROWS", type=int, help="threads of ROWS-row calls against one thread")
    mode.add_argument("--piece", metavar="ROWS", type=int, nargs="?", const=4096,
                      help="time calls of ROWS rows (default 4096) alone on a 2,000-round boosted model and a 1,000-tree forest")
    mode.add_argument("--ctrl-c", action="store_true")
    parser.add_argument("--calls", type=int, help="timed calls per phase with --probe (default 200), per model with --piece (20)")
    parser.add_argument("--signals", type=int, default=3, help="signals per process with --ctrl-c")
    store_bypass.add_flag(parser)
    args = parser.parse_args()
    modules = [entry.split("=", 1) for entry in args.module]
    masks = args.masks.split()
    if args.models < 1:
        parser.error("--models takes 1 or more")
    if args.calls is None:
        args.calls = 20 if args.piece else 200
    if args.models > 1 and (args.probe or args.small or args.ctrl_c or args.piece):
        parser.error("--models applies to the fairness mode only")
    if args.distinct and args.models < 2:
        parser.error("--distinct needs --models 2 or more")
    if any(callers % args.models for callers in ints(args.callers)):
        parser.error(f"every --callers count must split evenly over {args.models} models")
    print(store_bypass.mode_name(args.no_store_bypass), flush=True)
    if args.ctrl_c:
        ctrl_c(args, modules, masks)
        return
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(modules[0][1]))
        # Model 0 is the one of every mode; --distinct trains model k with seed k.
        paths = []
        for k in range(args.models if args.distinct else 1):
            paths.append(os.path.join(scratch, f"model-{k}.json"))
            subprocess.run([sys.executable, "-c", MODEL, paths[-1], str(k) if k else "-"], check=True, env=env)
        model = paths[0]
        if args.piece:
            named = []
            for label, options in PIECE_MODELS:
                named.append([label, os.path.join(scratch, f"{label}.json")])
                subprocess.run([sys.executable, "-c", MODEL, named[-1][1], "-", json.dumps(options)],
                               check=True, env=env)
            piece(args, modules, masks, named)
        elif args.probe:
            probe(args, modules, masks, model)
        elif args.small:
            small(args, modules, masks, model)
        else:
            fairness(args, modules, masks, paths if args.distinct else [model] * args.models)


if __name__ == "__main__":
    main()

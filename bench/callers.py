"""How callers that share one OptimizedModel share the CPUs: several threads call predict on the
same optimized model for a fixed time, under a CPU mask, and each thread's completed calls are
counted. Builds of the module are compared in one interleaved run (variant A, then B, then A...).

    python3 bench/callers.py --module base=DIR --module new=build \
        --masks '0-1 0-2' --callers 4,8 --seconds 20 --runs 3

Prints, per mask, caller count and build, each run's fewest and most calls per thread, their
ratio, and the calls per second of all threads together; then the medians over the runs.
`--ctrl-c` instead measures how soon a SIGINT reaches a main thread that predicts 2,000,000 rows
on a 200-tree forest while 7 other threads keep the model busy (seconds from the signal to
KeyboardInterrupt, one line per signal).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

MODEL = textwrap.dedent(
    """
    import sys
    import numpy as np
    import wendlemoor as wm
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 8))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    open(sys.argv[1], "w").write(wm.train(x, y, algorithm="gbm", n_trees=200, canaries=0).to_ir_json())
    """
)

SHARE = textwrap.dedent(
    """
    import json, sys, threading, time
    import numpy as np
    import wendlemoor as wm
    path, callers, seconds, cores = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    fast = wm.Model.deserialize(open(path).read()).optimize_inference(None if cores == "-" else int(cores))
    big = np.random.default_rng(1).normal(size=(50000, 8))
    fast.predict(big)
    counts = [0] * callers
    start = threading.Barrier(callers)
    def work(i):
        start.wait()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            fast.predict(big)
            counts[i] += 1
    threads = [threading.Thread(target=work, args=(i,)) for i in range(callers)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(json.dumps(counts))
    """
)

CTRL_C = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np
    import wendlemoor as wm
    signals = int(sys.argv[2])
    x = np.random.default_rng(0).normal(size=(20000, 8))
    y = (x[:, 0] > 0).astype(np.int64)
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


def run(module_dir, mask, script, *args):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    done = subprocess.run(["taskset", "-c", mask, sys.executable, "-c", script, *map(str, args)],
                          capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0 or done.stderr:
        raise SystemExit(f"{module_dir} under {mask}: exit {done.returncode}\n{done.stderr}")
    return done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", required=True, help="NAME=DIR of a built module")
    parser.add_argument("--masks", default="0-1 0-2", help="CPU lists for taskset, separated by spaces")
    parser.add_argument("--callers", default="4,8")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--physical-cores", default="-", help="optimize_inference's physical_cores (default: none given)")
    parser.add_argument("--ctrl-c", action="store_true")
    args = parser.parse_args()
    modules = [entry.split("=", 1) for entry in args.module]
    masks = args.masks.split()
    with tempfile.TemporaryDirectory() as scratch:
        model = os.path.join(scratch, "model.json")
        env = dict(os.environ, PYTHONPATH=os.path.abspath(modules[0][1]))
        subprocess.run([sys.executable, "-c", MODEL, model], check=True, env=env)
        if args.ctrl_c:
            for mask in masks:
                for name, directory in modules:
                    latencies = run(directory, mask, CTRL_C, model, args.runs).split()
                    print(f"mask {mask} {name}: {' '.join(latencies)}", flush=True)
            return
        results = {}
        for _ in range(args.runs):
            for mask in masks:
                for callers in map(int, args.callers.split(",")):
                    for name, directory in modules:
                        counts = json.loads(run(directory, mask, SHARE, model, callers, args.seconds, args.physical_cores))
                        results.setdefault((mask, callers, name), []).append(counts)
                        print(f"mask {mask:>6} callers {callers} {name:>6}: {min(counts)}-{max(counts)}"
                              f" ratio {max(counts) / max(min(counts), 1):.2f}"
                              f" total {sum(counts) / args.seconds:.2f}/s  {counts}", flush=True)
        print("\nmedians over the runs")
        for (mask, callers, name), runs in results.items():
            ratio = statistics.median(max(c) / max(min(c), 1) for c in runs)
            total = statistics.median(sum(c) / args.seconds for c in runs)
            spans = ", ".join(f"{min(c)}-{max(c)}" for c in runs)
            print(f"mask {mask:>6} callers {callers} {name:>6}: {spans}; ratio {ratio:.2f}; total {total:.2f}/s")


if __name__ == "__main__":
    main()

"""A seeded explorer of the steps of public calls that a signal handler cannot reach: each seed
draws a call (train of every algorithm, tree type, criterion and task; a Table; a prediction of
Model or OptimizedModel; saving, loading, optimize_inference, node tables), its input kind (every
NumPy dtype, lists of rows, dicts of named columns, pandas, polars eager and lazy, pyarrow,
scipy CSR, CSC and COO in no order of rows, Tables) and a size of about 0.5 to 3 s of CPU, and
one to three stops: a moment (a share of the call's CPU time, measured by an uninterrupted run)
and what a SIGPROF handler does then (raise KeyboardInterrupt, nothing, or change the call's list
or dict). Each case runs in a fresh interpreter pinned to one CPU (stop_case.py says what it
checks). A case fails when KeyboardInterrupt comes more than 0.25 s of CPU after the signal, a
handler that did nothing changed the result, a changed input crashed the process or raised
other than an Exception, or the next call answered otherwise than the uninterrupted one.

    python tests/python/stop_explorer.py --seconds 300 --jobs 3   # new seeds for 300 s
    python tests/python/stop_explorer.py --seed 17                # one case, its whole log shown
    python tests/python/stop_explorer.py --seeds 4,17 --jobs 2    # these seeds
    python tests/python/stop_explorer.py --plan 17                # what seed 17 tries

The module is imported from PYTHONPATH (PYTHONPATH=build). What a seed tries is drawn in
stop_plans.py, a case runs in stop_case.py, explorer_runner.py keeps cases running, and
tests/python/test_stop_explorer.py runs a few seeds under pytest."""

import argparse
import collections
import itertools
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from explorer_runner import (add_case_arguments, add_run_arguments, case_environment, each_on_a_cpu, finish_report,
                             imported_module_dir, last_cpus, print_totals, run_all)
from stop_plans import describe, make_plan, models_of, step, write_models

# A case is killed past this (its calls take a few seconds each; a handful of them run).
DEADLINE = 240.0
CASE = Path(__file__).resolve().with_name("stop_case.py")


def run_seed(seed, models, module_dir, cpu, deadline=DEADLINE):
    """Runs one case in a fresh interpreter and process group pinned to `cpu`, importing the
    module from `module_dir`: (why or None, its report, its records)."""
    child = subprocess.Popen([sys.executable, str(CASE), str(seed), str(models), str(cpu)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=case_environment(module_dir),
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=deadline)
        hung = False
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        hung = True
    records = []
    for line in out.splitlines():
        try:
            records.append(json.loads(line))
        except ValueError:
            pass
    failed = [r["failed"] for r in records if "failed" in r]
    if hung:
        why = f"no answer within {deadline:.0f} s"
    elif child.returncode < 0:
        why = f"killed by signal {-child.returncode} ({signal.Signals(-child.returncode).name})"
    elif failed:
        why = "; ".join(failed)
    elif child.returncode != 0:
        why = f"exited with {child.returncode}"
    elif err:
        why = "wrote on stderr"
    else:
        return None, out, records
    report = [f"FAILED seed {seed}: {why}", describe(make_plan(seed)), "its log:"]
    report += out.splitlines()[-20:]
    return why, finish_report(report, err, 40, module_dir, __file__, seed), records


def worst(records, key):
    values = [r[key] for r in records if key in r]
    return max(values) if values else None


def explore(seeds, models, module_dir, jobs=1, seconds=None, max_failures=0, verbose=False, log=print,
            deadline=DEADLINE):
    """Runs the seeds, `jobs` at a time, each on a CPU of its own, until they run out or
    `seconds` have passed; returns (seeds run, the failed ones: (seed, why, its records))."""
    run, jobs = each_on_a_cpu(lambda seed, cpu: run_seed(seed, models, module_dir, cpu, deadline), jobs)
    ran, failed, short = 0, [], 0
    for seed, (why, report, records) in run_all(seeds, run, jobs, seconds, max_failures):
        ran += 1
        whole = worst(records, "whole")
        short += whole is not None and whole < 0.3
        if why is None:
            if verbose:
                log(f"seed {seed}: ok, {step(make_plan(seed))}, {whole} s of CPU, "
                    f"latency {worst(records, 'latency')}")
        else:
            failed.append((seed, why, records))
            log(report)
    log(f"stop_explorer: {short} of the {ran} calls took less than 0.3 s of CPU")
    return ran, failed


def summary(failed):
    """The failures grouped by step: its seeds, the call's CPU time, the worst latency."""
    groups = collections.defaultdict(list)
    for seed, why, records in failed:
        groups[step(make_plan(seed))].append((seed, why, records))
    lines = ["failures by step:"]
    for name, cases in sorted(groups.items(), key=lambda item: -len(item[1])):
        wholes = [w for _, _, records in cases if (w := worst(records, "whole")) is not None]
        latencies = [w for _, _, records in cases if (w := worst(records, "latency")) is not None]
        lines.append(f"  {name}: {len(cases)} seed(s) {' '.join(str(seed) for seed, _, _ in cases[:8])}"
                     + (f", calls of {min(wholes):.2f}-{max(wholes):.2f} s" if wholes else "")
                     + (f", worst latency {max(latencies):.3f} s" if latencies else ""))
        for why in sorted({why for _, why, _ in cases})[:3]:
            lines.append(f"    {why[:160]}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_case_arguments(parser)
    parser.add_argument("--seeds", help="run these seeds (a list: 4,13,33)")
    add_run_arguments(parser, DEADLINE)
    args = parser.parse_args()
    if args.plan is not None:
        print(describe(make_plan(args.plan)))
        return 0
    module_dir = imported_module_dir()
    with tempfile.TemporaryDirectory(prefix="stop-explorer-models-") as models:
        chosen = [args.seed] if args.seed is not None else [int(s) for s in args.seeds.split(",")] if args.seeds else None
        write_models(models, None if chosen is None else [name for seed in chosen for name in models_of(make_plan(seed))])
        began = time.monotonic()
        if args.seed is not None:
            why, text, _ = run_seed(args.seed, models, module_dir, last_cpus(1)[0], args.deadline)
            print(text if why else f"{describe(make_plan(args.seed))}\n{text}seed {args.seed}: ok")
            first, ran, failed = args.seed, 1, [] if why is None else [(args.seed, why, [])]
        else:
            if args.count is None and args.seconds is None and args.seeds is None:
                parser.error("give --count, --seconds, --seeds or --seed")
            first = args.first
            if args.seeds:
                seeds = [int(seed) for seed in args.seeds.split(",")]
                first = seeds[0]
            else:
                seeds = range(first, first + args.count) if args.count else itertools.count(first)
            ran, failed = explore(seeds, models, module_dir, args.jobs, args.seconds, args.max_failures, args.verbose,
                                  log=lambda text: print(text, flush=True), deadline=args.deadline)
            if failed:
                print(summary(failed))
        print_totals("stop_explorer", ran, first, began, [seed for seed, _, _ in failed])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""A seeded explorer of what a SIGALRM handler may do while the main thread predicts: on a shared
OptimizedModel, many chunks at once (a call that takes a turn), or in a call that takes none
(Model.predict, an OptimizedModel of physical_cores=1, calls of one chunk each, whose handlers
mostly begin with an OptimizedModel's call long enough to take a turn, inside which the next alarm
comes). At random moments of the main thread's call, the handler runs a random sequence of actions
(a nested call on the same model or another, a plain Model.predict long enough that its own Ctrl-C
check runs, a thread that predicts and is joined, a sleep past a lent turn's grace, a fork whose
child finishes the call, a KeyboardInterrupt), beside 0-6 threads predicting on the models, under
a CPU mask of 1, 2 or 3 CPUs. Each case (one seed) runs in a fresh interpreter, in a process group
of its own, with a deadline. It fails when the main thread's call does not return within a bound
(20 s, or more when its plan's calls take long alone on the CPUs it got), a result differs from
the one predicted quietly beforehand, a forked child does not finish its call right, or a thread
is left waiting.

    python tests/python/shared_call_explorer.py --seconds 300   # new seeds for 300 s
    python tests/python/shared_call_explorer.py --seed 17       # one case, its whole log shown
    python tests/python/shared_call_explorer.py --plan 17       # what seed 17 tries

The module is imported from PYTHONPATH (PYTHONPATH=build). What a seed tries is drawn in
explorer_plans.py, a case runs in explorer_case.py, explorer_runner.py keeps cases running, and
tests/python/test_shared_call_explorer.py runs a few seeds under pytest."""

import argparse
import itertools
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from explorer_plans import describe, make_plan, write_models
from explorer_runner import (add_case_arguments, add_run_arguments, case_environment, finish_report,
                             imported_module_dir, last_cpus, print_totals, run_all)

# A case giving no answer by then has hung (its Python stacks are written a few seconds before),
# unless it said it needs longer: its bound follows how long its plan's calls take alone on the
# CPUs it got ("deadline S s" in its log, in seconds from its start).
DEADLINE = 60.0
CASE = Path(__file__).resolve().with_name("explorer_case.py")


def still_going(log):
    """What the case had begun and not ended."""
    going = {}
    for line in log.splitlines():
        if "] begin #" in line:
            key = line.split("] begin #", 1)[1].split(": ", 1)[0]
            going[key] = line
        elif "] end #" in line:
            going.pop(line.split("] end #", 1)[1].strip(), None)
    return list(going.values())


def run_seed(seed, models, module_dir, deadline=DEADLINE):
    """Runs one case in a fresh interpreter and process group, importing the module from
    `module_dir`: (None, its log, its seconds) when it passed, else (why, a report, its seconds).
    Past the deadline its group is killed."""
    plan = make_plan(seed)
    command = [sys.executable, str(CASE), str(seed), str(models), ",".join(map(str, last_cpus(plan["cpus"]))),
               str(deadline)]
    began = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=case_environment(module_dir), start_new_session=True)
    # Both pipes are read to their end, which comes once every process of the case is gone.
    lines, errors = [], []
    readers = [threading.Thread(target=lambda stream, into: into.extend(stream), args=pipe, daemon=True)
               for pipe in ((child.stdout, lines), (child.stderr, errors))]
    for reader in readers:
        reader.start()
    hung, end, seen = False, began + deadline, 0
    while any(reader.is_alive() for reader in readers) or child.poll() is None:
        for line in lines[seen:]:
            if "] deadline " in line:
                end = max(end, began + float(line.split("] deadline ", 1)[1].split()[0]))
        seen = len(lines)
        if time.monotonic() > end:
            os.killpg(child.pid, signal.SIGKILL)
            hung = True
            break
        time.sleep(0.05)
    for reader in readers:
        reader.join()
    child.wait()
    out, err = "".join(lines), "".join(errors)
    left = False
    try:
        os.killpg(child.pid, signal.SIGKILL)
        left = True
    except ProcessLookupError:
        pass
    took = time.monotonic() - began
    if hung:
        why = f"no answer within {end - began:.0f} s (a hang)"
    elif child.returncode != 0:
        why = f"exited with {child.returncode} after {took:.1f} s"
    elif left:
        why = "left a process of its group running"
    elif err:
        why = "wrote on stderr"
    else:
        return None, out, took
    report = [f"FAILED seed {seed}: {why}", describe(plan)]
    # Also in a case that ended: a forked child it killed may have been waiting.
    if going := still_going(out):
        report.append("still going on when it was killed:" if hung else "begun and never ended:")
        report += [f"  {line}" for line in going]
    # Its first line says which CPUs it ran on; then the last.
    lines = out.splitlines()
    report.append("its log:")
    report += lines[:1] + (["  ..."] if len(lines) > 41 else []) + lines[1:][-40:]
    return why, finish_report(report, err, 80, module_dir, __file__, seed), took


def explore(seeds, models, module_dir, jobs=1, seconds=None, max_failures=0, verbose=False, log=print,
            deadline=DEADLINE):
    """Runs the seeds (an iterable), `jobs` at a time (each waited for on a thread of its own,
    with its own deadline), until they run out or `seconds` have passed; returns (seeds run, the
    failed ones and their reports)."""
    ran, failed, no_turn = 0, [], 0
    alarms = [0, 0]  # run, planned
    slowest = (0.0, None)  # the longest main thread's call, and its seed
    case = lambda seed: run_seed(seed, models, module_dir, deadline)
    for seed, (why, report, took) in run_all(seeds, case, jobs, seconds, max_failures):
        ran += 1
        no_turn += make_plan(seed)["outer_kind"] != "optimized"
        if why is None:
            if (at := report.find("call: ")) >= 0 and " after " in report[at:]:
                call = float(report[at:].split(" after ", 1)[1].split()[0])
                slowest = max(slowest, (call, seed))
            if "alarms run: " in report:
                run, _, planned = report.rsplit("alarms run: ", 1)[1].split()[:3]
                alarms[0] += int(run)
                alarms[1] += int(planned)
            if verbose:
                log(f"seed {seed}: ok in {took:.2f} s")
        else:
            failed.append((seed, report))
            log(report)
    log(f"shared_call_explorer: {no_turn} of the {ran} seeds with a main thread's call that takes no turn; "
        f"{alarms[0]} of the {alarms[1]} planned alarms ran inside the main thread's call, "
        f"the longest main thread's call {slowest[0]:.2f} s (seed {slowest[1]})")
    return ran, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_case_arguments(parser)
    add_run_arguments(parser, DEADLINE)
    parser.add_argument("--no-turn", action="store_true",
                        help="only the seeds whose main thread's call takes no turn")
    args = parser.parse_args()
    if args.plan is not None:
        print(describe(make_plan(args.plan)))
        return 0
    module_dir = imported_module_dir()
    with tempfile.TemporaryDirectory(prefix="explore-models-") as models:
        write_models(models)
        began = time.monotonic()
        if args.seed is not None:
            seed = args.seed
            why, text, took = run_seed(seed, models, module_dir, args.deadline)
            print(text if why else f"{describe(make_plan(seed))}\n{text}seed {seed}: ok in {took:.2f} s")
            first, ran, failed = seed, 1, [] if why is None else [(seed, text)]
        else:
            if args.count is None and args.seconds is None:
                parser.error("give --count, --seconds or --seed")
            first = args.first
            seeds = range(first, first + args.count) if args.count else itertools.count(first)
            if args.no_turn:
                seeds = (seed for seed in seeds if make_plan(seed)["outer_kind"] != "optimized")
            ran, failed = explore(seeds, models, module_dir, args.jobs, args.seconds, args.max_failures, args.verbose,
                                  log=lambda text: print(text, flush=True), deadline=args.deadline)
        print_totals("shared_call_explorer", ran, first, began, [seed for seed, _ in failed])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

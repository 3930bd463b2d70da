"""What the seeded explorers (stop_explorer.py, shared_call_explorer.py) share in running their
cases: a case's environment and CPUs, the end of a failed case's report, the loop that keeps
`jobs` cases running, and the command line and totals both print. What a case runs, checks and
counts stays in each explorer."""

import concurrent.futures
import os
import queue
import sys
import time
from pathlib import Path


def case_environment(module_dir):
    """The environment of a case's interpreter: the module imported from `module_dir` first."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [module_dir, env.get("PYTHONPATH", "")] if p)
    return env


def shown(path):
    """A path as a command line shows it: relative to the working directory when under it."""
    path = Path(path).resolve()
    try:
        return str(path.relative_to(Path.cwd()))
    except ValueError:
        return str(path)


def last_cpus(count):
    """The last `count` CPUs this process may use (fewer when it may use fewer)."""
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[-min(count, len(allowed)):]


def each_on_a_cpu(run, jobs):
    """`run(seed, cpu)` as a function of the seed that takes one of the last `jobs` CPUs while it
    runs, so that cases running at once never share one; and how many can run at once."""
    free = queue.SimpleQueue()
    for cpu in last_cpus(jobs):
        free.put(cpu)

    def on_a_cpu(seed):
        cpu = free.get()
        try:
            return run(seed, cpu)
        finally:
            free.put(cpu)

    return on_a_cpu, free.qsize()


def finish_report(report, err, err_lines, module_dir, script, seed):
    """A failed case's report (a list of lines) with the last `err_lines` lines of its stderr and
    the command that reruns it alone, as one text."""
    if err:
        report.append("its stderr (the last lines):")
        report += err.splitlines()[-err_lines:]
    report.append(f"rerun it alone: PYTHONPATH={shown(module_dir)} {sys.executable} {shown(script)} --seed {seed}")
    return "\n".join(report)


def run_all(seeds, run, jobs, seconds=None, max_failures=0):
    """Runs `run(seed)` for the seeds (an iterable), `jobs` at a time, until they run out,
    `seconds` have passed or `max_failures` (when not 0) have failed; yields (seed, its result)
    as each ends. A result is a tuple whose first item is None when the case passed."""
    began = time.monotonic()
    failures = 0
    seeds = iter(seeds)
    running = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        while True:
            while len(running) < jobs:
                if (seconds is not None and time.monotonic() - began >= seconds) or (
                        max_failures and failures >= max_failures):
                    break
                seed = next(seeds, None)
                if seed is None:
                    break
                running[pool.submit(run, seed)] = seed
            if not running:
                break
            done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                seed = running.pop(future)
                result = future.result()
                failures += result[0] is not None
                yield seed, result


def add_case_arguments(parser):
    """The arguments that look at one seed."""
    parser.add_argument("--seed", type=int, help="run this seed alone and show its whole log")
    parser.add_argument("--plan", type=int, help="show what this seed tries")


def add_run_arguments(parser, deadline):
    """The arguments that choose which seeds run and how."""
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--count", type=int)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--max-failures", type=int, default=0)
    parser.add_argument("--deadline", type=float, default=deadline, help="seconds a case may take")
    parser.add_argument("--verbose", action="store_true")


def imported_module_dir():
    """The folder the module is imported from (PYTHONPATH), for the cases to import it too."""
    import wendlemoor

    return str(Path(wendlemoor.__file__).resolve().parent)


def print_totals(name, ran, first, began, failed_seeds):
    """The last two lines of an explorer's run."""
    print(f"{name}: {ran} seeds from {first} in {time.monotonic() - began:.1f} s"
          + (f"; failed: {' '.join(str(seed) for seed in failed_seeds)}" if failed_seeds else ""))
    print(f"{name}: {ran - len(failed_seeds)} passed, {len(failed_seeds)} failed")

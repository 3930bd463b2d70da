"""A seeded explorer of what a SIGALRM handler may do while the main thread predicts on a shared
OptimizedModel: at random moments of the main thread's call, the handler runs a random sequence
of actions (a nested call on the same model or another, a plain Model.predict long enough that its
own Ctrl-C check runs, a thread that predicts and is joined, a sleep past a lent turn's grace, a
fork whose child finishes the call, a KeyboardInterrupt), beside 0-6 threads predicting on the
models, under a CPU mask of 1, 2 or 3 CPUs. Each case (one seed) runs in a fresh interpreter, in
a process group of its own, with a deadline. It fails when the main thread's call does not return
within a bound, a result differs from the one predicted quietly beforehand, a forked child does
not finish its call right, or a thread is left waiting.

    python tests/python/shared_call_explorer.py --seconds 300   # new seeds for 300 s
    python tests/python/shared_call_explorer.py --seed 17       # one case, its whole log shown
    python tests/python/shared_call_explorer.py --plan 17       # what seed 17 tries

The module is imported from PYTHONPATH (PYTHONPATH=build). tests/python/test_shared_call_explorer.py
runs a few seeds under pytest."""

import argparse
import concurrent.futures
import itertools
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The main thread's call may take this long, and a forked child this long to end once the
# parent's call has returned, and a joined thread this long to end: far beyond what a loaded
# machine adds to the few seconds a case takes, since what they catch is a wait for ever.
CALL_BOUND = 20.0
CHILD_BOUND = 15.0
JOIN_BOUND = 15.0
# A case giving no answer by then has hung; its Python stacks are written a few seconds before.
DEADLINE = 60.0
STACKS_BEFORE_DEADLINE = 5.0

FEATURES = 8


# ------------------------------------------------------------------------------------------------
# Plans: what a seed tries, from the seed alone.


def make_plan(seed):
    """The plan of one case: CPUs, busy threads, the main thread's call and its alarms."""
    r = random.Random(seed)
    # One CPU half the time (one turn: a call that keeps it stalls every other), no busy thread a
    # third of the time (a waiting call takes a lent turn, which hides a caller that wrongly
    # keeps its own).
    plan = {"seed": seed, "cpus": 1 if r.random() < 0.5 else r.randint(2, 3), "forks": 0}
    plan["busy"] = [
        {"model": r.choice(["fast", "other"]), "rows": r.choice([2_000, 20_000, 60_000, 150_000])}
        for _ in range(0 if r.random() < 0.33 else r.randint(1, 6))
    ]
    # A quarter to half a second alone on any of the masks, more beside busy threads: the alarms
    # come inside it, most while it holds a turn.
    plan["outer"] = {"model": "fast", "rows": plan["cpus"] * r.choice([300_000, 500_000])}
    alarms = []
    for _ in range(r.randint(1, 3)):
        # arm_first: the next alarm is armed before this one's actions, so it may come inside them
        # (a handler run from inside a call the handler made).
        alarm = {"after": round(r.uniform(0.01, 0.12), 3), "arm_first": r.random() < 0.3, "actions": []}
        for _ in range(r.randint(2, 4)):
            action = make_action(r, plan)
            alarm["actions"].append(action)
            if action["kind"] == "raise":
                break
        alarms.append(alarm)
    plan["alarms"] = alarms
    return plan


def make_action(r, plan):
    # Calls whose own check runs and joined threads come most often: together in one handler they
    # are what hung before.
    kinds = ["nested", "plain", "thread", "sleep", "fork", "raise"]
    weights = [3, 4, 4, 2, 2 if plan["forks"] < 2 else 0, 0.6]
    kind = r.choices(kinds, weights)[0]
    if kind == "nested":
        return {"kind": kind, "model": r.choice(["fast", "other"]), "rows": r.choice([300, 5_000, 30_000])}
    if kind == "plain":
        # Past the 50 ms after which its own check is first due, on one CPU or three.
        return {"kind": kind, "model": "plain", "rows": r.choice([80_000, 120_000])}
    if kind == "thread":
        # Some within a turn's quantum of 20 ms, most past it.
        return {"kind": kind, "model": r.choice(["fast", "other"]), "rows": r.choice([5_000, 30_000, 60_000, 120_000])}
    if kind == "sleep":
        return {"kind": kind, "seconds": round(r.uniform(0.003, 0.015), 4)}
    if kind == "fork":
        plan["forks"] += 1
    return {"kind": kind}


def describe_action(a):
    kind = a["kind"]
    if kind == "nested":
        return f"nested predict on {a['model']} ({a['rows']} rows)"
    if kind == "plain":
        return f"Model.predict ({a['rows']} rows), its own check running"
    if kind == "thread":
        return f"join a thread predicting on {a['model']} ({a['rows']} rows)"
    if kind == "sleep":
        return f"sleep {a['seconds'] * 1000:.1f} ms"
    return {"fork": "fork", "raise": "raise KeyboardInterrupt"}[kind]


def describe(plan):
    lines = [
        f"seed {plan['seed']}: {plan['cpus']} CPU(s), {len(plan['busy'])} busy thread(s), the main thread "
        f"predicting {plan['outer']['rows']} rows on {plan['outer']['model']}"
    ]
    for k, busy in enumerate(plan["busy"]):
        lines.append(f"  busy {k}: {busy['rows']} rows on {busy['model']}")
    for k, alarm in enumerate(plan["alarms"]):
        armed = ", the next armed first" if alarm["arm_first"] else ""
        lines.append(f"  alarm {k}, {alarm['after'] * 1000:.0f} ms after {'the call began' if k == 0 else 'the last'}{armed}:")
        lines.extend(f"    {describe_action(a)}" for a in alarm["actions"])
    return "\n".join(lines)


def calls_of(plan):
    """Every call the case may make, (model, rows), in a fixed order: the inputs come from the
    seed in this order."""
    calls = [(plan["outer"]["model"], plan["outer"]["rows"])]
    calls += [(b["model"], b["rows"]) for b in plan["busy"]]
    for alarm in plan["alarms"]:
        calls += [(a["model"], a["rows"]) for a in alarm["actions"] if "rows" in a]
    return calls


# ------------------------------------------------------------------------------------------------
# Models: trained once by the runner, loaded by every case.


def write_models(folder):
    """The models the cases load: a boosted model's text (a Model, whose predict runs on the
    calling thread) and its compiled form, and another boosted model's compiled form (another
    pool), each about as costly per row."""
    import numpy as np
    import wendlemoor as wm

    rng = np.random.default_rng(0)
    x = rng.normal(size=(20_000, FEATURES))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    boosted = wm.train(x, y, algorithm="gbm", n_trees=60, canaries=0)
    other = wm.train(x, (x[:, 0] * x[:, 3] > 0).astype(np.int64), algorithm="gbm", n_trees=60, canaries=0)
    folder = Path(folder)
    (folder / "plain.json").write_text(boosted.serialize())
    (folder / "fast.wmca").write_bytes(boosted.optimize_inference().serialize_compiled())
    (folder / "other.wmca").write_bytes(other.optimize_inference().serialize_compiled())


# ------------------------------------------------------------------------------------------------
# One case, in a fresh interpreter (the runner starts this file with --case).


def run_case(seed, models, cpus, deadline):
    started = time.monotonic()
    os.sched_setaffinity(0, cpus)

    import faulthandler
    import threading
    import warnings

    import numpy as np
    import wendlemoor as wm

    # Python 3.12+ warns that a child of a threaded process may deadlock: that is what is tried.
    warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*fork.*")
    # Before the runner's deadline: every thread's stack, to show where a hang waits.
    faulthandler.dump_traceback_later(max(1.0, deadline - STACKS_BEFORE_DEADLINE))

    events = [0]

    # os.write alone: a forked child must take no lock another thread held (a stream's).
    def say(text):
        os.write(1, f"[+{time.monotonic() - started:.3f} {os.getpid()}] {text}\n".encode())

    class Doing:
        def __init__(self, what):
            events[0] += 1
            self.n = events[0]
            say(f"begin #{os.getpid()}:{self.n}: {what}")

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            say(f"end #{os.getpid()}:{self.n}")

    plan = make_plan(seed)
    say(f"seed {seed} on CPUs {','.join(map(str, sorted(os.sched_getaffinity(0))))}")
    folder = Path(models)
    model = {
        "plain": wm.Model.deserialize((folder / "plain.json").read_text()),
        "fast": wm.OptimizedModel.deserialize_compiled((folder / "fast.wmca").read_bytes()),
        "other": wm.OptimizedModel.deserialize_compiled((folder / "other.wmca").read_bytes()),
    }
    # Every input and its answer, predicted quietly before anything else runs.
    rng = np.random.default_rng(seed)
    inputs, expected = {}, {}
    for name, rows in calls_of(plan):
        if (name, rows) not in inputs:
            inputs[name, rows] = rng.normal(size=(rows, FEATURES))
            expected[name, rows] = model[name].predict(inputs[name, rows]).tobytes()
    wrong = []

    def predict(name, rows, who):
        if model[name].predict(inputs[name, rows]).tobytes() != expected[name, rows]:
            wrong.append(who)
            say(f"WRONG: {who}: {rows} rows on {name}")

    finishing = threading.Event()

    def busy_loop(k, name, rows):
        while not finishing.is_set():
            predict(name, rows, f"busy thread {k}")

    busy = [threading.Thread(target=busy_loop, args=(k, b["model"], b["rows"]), daemon=True)
            for k, b in enumerate(plan["busy"])]
    for thread in busy:
        thread.start()
    time.sleep(0.05)

    state = {"inside": False, "child": False, "next": 0, "ran": 0}
    children, started_threads = [], []

    def arm(k):
        if k < len(plan["alarms"]):
            signal.setitimer(signal.ITIMER_REAL, plan["alarms"][k]["after"])

    def run_action(where, a):
        kind = a["kind"]
        if kind in ("nested", "plain"):
            predict(a["model"], a["rows"], where)
        elif kind == "thread":
            thread = threading.Thread(target=predict, args=(a["model"], a["rows"], f"{where}: the thread"), daemon=True)
            started_threads.append(thread)
            thread.start()
            thread.join()
        elif kind == "sleep":
            time.sleep(a["seconds"])
        elif kind == "fork":
            if state["child"]:
                say("not forking again in a child")
                return
            pid = os.fork()
            if pid == 0:
                state["child"] = True
                # Ended once the child's call has returned: a child that hangs shows it.
                say(f"begin #{os.getpid()}:0: the main thread's call, carried on in the child forked at {where}")
            else:
                children.append(pid)
        elif kind == "raise":
            raise KeyboardInterrupt

    def on_alarm(signum, frame):
        k = state["next"]
        state["next"] += 1
        if k >= len(plan["alarms"]) or not state["inside"]:
            return
        alarm = plan["alarms"][k]
        state["ran"] += 1
        if alarm["arm_first"]:
            arm(k + 1)
        try:
            actions = alarm["actions"]
            for n, a in enumerate(actions):
                where = f"alarm {k}, action {n + 1}/{len(actions)}"
                with Doing(f"{where}: {describe_action(a)}"):
                    run_action(where, a)
        finally:
            if not alarm["arm_first"]:
                arm(k + 1)

    signal.signal(signal.SIGALRM, on_alarm)
    outer = plan["outer"]
    began = time.monotonic()
    outcome = "right"
    with Doing(f"the main thread's call ({outer['rows']} rows on {outer['model']})"):
        key = outer["model"], outer["rows"]
        # A handler raises only while "inside" is set: once it is cleared, none raises, and an
        # interrupt that came while it was being cleared is caught all the same.
        try:
            try:
                state["inside"] = True
                arm(0)
                result = model[outer["model"]].predict(inputs[key]).tobytes()
            finally:
                state["inside"] = False
                signal.setitimer(signal.ITIMER_REAL, 0)
            if result != expected[key]:
                outcome = "wrong"
                wrong.append("the main thread's call")
        except KeyboardInterrupt:
            outcome = "interrupted"
    took = time.monotonic() - began
    signal.signal(signal.SIGALRM, signal.SIG_IGN)

    if state["child"]:
        # Busy threads and the parent's other threads stayed behind; threads the child started
        # were joined by its handler, unless an interrupt cut the join short.
        for thread in started_threads:
            thread.join(JOIN_BOUND)
        left = sum(t.is_alive() for t in started_threads)
        say(f"end #{os.getpid()}:0")
        say(f"child: its call {outcome}, {len(wrong)} wrong, {left} thread(s) left")
        os._exit(0 if not wrong and not left else 1)

    failures = []
    say(f"the main thread's call: {outcome} after {took:.3f} s, {state['next']} alarm(s)")
    if took > CALL_BOUND:
        failures.append(f"the main thread's call took {took:.1f} s")
    # Every child, also one whose pid an interrupt kept from the list.
    with Doing(f"waiting for forked children {children}"):
        end = time.monotonic() + CHILD_BOUND
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid != 0:
                if (code := os.waitstatus_to_exitcode(status)) != 0:
                    failures.append(f"forked child {pid} ended with {code}")
            elif time.monotonic() < end:
                time.sleep(0.01)
            else:
                failures.append(f"a forked child hung (alive {CHILD_BOUND:.0f} s after the parent's call returned)")
                for pid in children:
                    try:
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                    except (ProcessLookupError, ChildProcessError):
                        pass
                break
    finishing.set()
    for k, thread in enumerate(busy + started_threads):
        with Doing(f"joining {'busy thread ' + str(k) if k < len(busy) else 'a started thread'}"):
            thread.join(JOIN_BOUND)
            if thread.is_alive():
                failures.append(f"{'busy thread ' + str(k) if k < len(busy) else 'a started thread'} left waiting")
    if wrong:
        failures.append("wrong results: " + ", ".join(sorted(set(wrong))))
    faulthandler.cancel_dump_traceback_later()
    # The runner counts how much of the plans ran: an alarm that came after the call tried nothing.
    say("done: " + ("; ".join(failures) if failures else "ok") + f"; alarms run: {state['ran']} of {len(plan['alarms'])}")
    os._exit(1 if failures else 0)


# ------------------------------------------------------------------------------------------------
# The runner: each case in a fresh interpreter and process group, with a deadline.


def case_cpus(plan):
    """The last `plan['cpus']` CPUs this process may use (fewer when it may use fewer)."""
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[-plan["cpus"]:]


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
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [module_dir, env.get("PYTHONPATH", "")] if p)
    command = [sys.executable, str(Path(__file__).resolve()), "--case", str(seed), "--models", str(models),
               "--cpus", ",".join(map(str, case_cpus(plan))), "--deadline", str(deadline)]
    began = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                             start_new_session=True)
    hung = False
    try:
        out, err = child.communicate(timeout=deadline)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        hung = True
    left = False
    try:
        os.killpg(child.pid, signal.SIGKILL)
        left = True
    except ProcessLookupError:
        pass
    took = time.monotonic() - began
    if hung:
        why = f"no answer within {deadline:.0f} s (a hang)"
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
    if err:
        report.append("its stderr (the last lines):")
        report += err.splitlines()[-80:]
    report.append(f"rerun it alone: PYTHONPATH={shown(module_dir)} {sys.executable} {shown(__file__)} --seed {seed}")
    return why, "\n".join(report), took


def shown(path):
    """A path as a command line shows it: relative to the working directory when under it."""
    path = Path(path).resolve()
    try:
        return str(path.relative_to(Path.cwd()))
    except ValueError:
        return str(path)


def explore(seeds, models, module_dir, jobs=1, seconds=None, max_failures=0, verbose=False, log=print,
            deadline=DEADLINE):
    """Runs the seeds (an iterable), `jobs` at a time (each waited for on a thread of its own,
    with its own deadline), until they run out or `seconds` have passed; returns (seeds run, the
    failed ones and their reports)."""
    began = time.monotonic()
    ran, failed = 0, []
    alarms = [0, 0]  # run, planned
    slowest = (0.0, None)  # the longest main thread's call, and its seed
    seeds = iter(seeds)
    running = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        while True:
            while len(running) < jobs:
                if (seconds is not None and time.monotonic() - began >= seconds) or (
                        max_failures and len(failed) >= max_failures):
                    break
                seed = next(seeds, None)
                if seed is None:
                    break
                running[pool.submit(run_seed, seed, models, module_dir, deadline)] = seed
            if not running:
                break
            done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                seed = running.pop(future)
                why, report, took = future.result()
                ran += 1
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
    log(f"shared_call_explorer: {alarms[0]} of the {alarms[1]} planned alarms ran inside the main thread's call, "
        f"the longest main thread's call {slowest[0]:.2f} s (seed {slowest[1]})")
    return ran, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, help="run this seed alone and show its whole log")
    parser.add_argument("--plan", type=int, help="show what this seed tries")
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--count", type=int)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--max-failures", type=int, default=0)
    parser.add_argument("--deadline", type=float, default=DEADLINE, help="seconds a case may take")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--case", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--models", help=argparse.SUPPRESS)
    parser.add_argument("--cpus", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case is not None:
        run_case(args.case, args.models, {int(c) for c in args.cpus.split(",")}, args.deadline)
        return 1  # run_case leaves through os._exit
    if args.plan is not None:
        print(describe(make_plan(args.plan)))
        return 0
    import wendlemoor

    module_dir = str(Path(wendlemoor.__file__).resolve().parent)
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
            ran, failed = explore(seeds, models, module_dir, args.jobs, args.seconds, args.max_failures, args.verbose,
                                  log=lambda text: print(text, flush=True), deadline=args.deadline)
        failed_seeds = " ".join(str(seed) for seed, _ in failed)
        print(f"shared_call_explorer: seeds {first} to {first + ran - 1} in {time.monotonic() - began:.1f} s"
              + (f"; failed: {failed_seeds}" if failed else ""))
        print(f"shared_call_explorer: {ran - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

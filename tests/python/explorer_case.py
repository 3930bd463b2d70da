"""One case of the shared-call explorer (shared_call_explorer.py), run in a fresh interpreter:

    python explorer_case.py SEED MODELS_FOLDER CPUS DEADLINE

It restricts itself to CPUS (a list: "3,4") before the module starts its threads, predicts every
input quietly, starts the busy threads, and makes the main thread's call with the SIGALRM handler
of its plan (explorer_plans.py). It writes what it begins and ends on stdout, one line each
("begin #pid:n: ...", "end #pid:n"), so that the runner can say what was still going on when it
stopped answering, and leaves with status 0 when the call returned within its bound with every
result right, every forked child finished its call right and every thread was joined."""

import os
import signal
import sys
import time
from pathlib import Path

from explorer_plans import FEATURES, calls_of, describe_action, make_plan

# The main thread's call may take this long at least, and a forked child this long to end once
# the parent's call has returned, and a joined thread this long to end: far beyond what a loaded
# machine adds to the few seconds a case takes, since what they catch is a wait for ever.
CALL_BOUND = 20.0
CHILD_BOUND = 15.0
JOIN_BOUND = 15.0
# The main thread's call may also take this many times what its plan's calls (its own and its
# handlers') took alone, timed on the CPUs the case got, times one more than its busy threads and
# forked children (each of which shares those CPUs): a plan's rows follow the CPUs it was drawn
# for, and a host may give it fewer, or load them more after they were timed.
CALL_SLACK = 5.0
# Every thread's stack is written this long before the runner's deadline, to show where a hang
# waits.
STACKS_BEFORE_DEADLINE = 5.0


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
        "fast1": wm.OptimizedModel.deserialize_compiled((folder / "fast.wmca").read_bytes(), physical_cores=1),
        "other": wm.OptimizedModel.deserialize_compiled((folder / "other.wmca").read_bytes()),
    }
    # Every input and its answer, predicted quietly before anything else runs, and how long that
    # took alone on these CPUs.
    rng = np.random.default_rng(seed)
    inputs, expected, alone = {}, {}, {}
    for name, rows in calls_of(plan):
        if (name, rows) not in inputs:
            inputs[name, rows] = rng.normal(size=(rows, FEATURES))
            began = time.monotonic()
            expected[name, rows] = model[name].predict(inputs[name, rows]).tobytes()
            alone[name, rows] = time.monotonic() - began
    outer = plan["outer"]
    work = alone[outer["model"], outer["rows"]] * outer.get("repeat", 1)
    for alarm in plan["alarms"]:
        work += sum(alone[a["model"], a["rows"]] if "rows" in a else a.get("seconds", 0.0) for a in alarm["actions"])
    # Each of many short calls takes the interpreter's lock back when it returns, which every
    # busy thread may hold for a switch interval first.
    lock_waits = outer.get("repeat", 0) * sys.getswitchinterval() * len(plan["busy"])
    call_bound = max(CALL_BOUND, CALL_SLACK * (work * (1 + len(plan["busy"]) + plan["forks"]) + lock_waits))
    # The runner waits as long, and the stacks are written before it stops waiting.
    case_deadline = time.monotonic() - started + call_bound + CHILD_BOUND + JOIN_BOUND + STACKS_BEFORE_DEADLINE
    if case_deadline > deadline:
        say(f"deadline {case_deadline:.1f} s: the calls took {work:.2f} s alone")
        faulthandler.dump_traceback_later(case_deadline - STACKS_BEFORE_DEADLINE)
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
    began = time.monotonic()
    outcome = "right"
    repeat = f", {outer['repeat']} calls" if "repeat" in outer else ""
    with Doing(f"the main thread's call ({outer['rows']} rows on {outer['model']}{repeat})"):
        key = outer["model"], outer["rows"]
        # A handler raises only while "inside" is set: once it is cleared, none raises, and an
        # interrupt that came while it was being cleared is caught all the same.
        try:
            try:
                state["inside"] = True
                arm(0)
                results = [model[outer["model"]].predict(inputs[key]).tobytes() for _ in range(outer.get("repeat", 1))]
            finally:
                state["inside"] = False
                signal.setitimer(signal.ITIMER_REAL, 0)
            if any(result != expected[key] for result in results):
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
    say(f"the main thread's call: {outcome} after {took:.3f} s (bound {call_bound:.1f} s, its plan's calls "
        f"{work:.2f} s alone), {state['next']} alarm(s)")
    if took > call_bound:
        failures.append(f"the main thread's call took {took:.1f} s (bound {call_bound:.1f} s)")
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


if __name__ == "__main__":
    seed, models, cpus, deadline = sys.argv[1:5]
    run_case(int(seed), models, {int(cpu) for cpu in cpus.split(",")}, float(deadline))

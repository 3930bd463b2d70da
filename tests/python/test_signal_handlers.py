"""Python signal handlers that the main thread runs from inside a call on a shared OptimizedModel,
while other threads keep the model's pool busy: a handler that calls the same model again, one that
waits for other threads' calls on it, and a handler that forks. None may hang or change a result,
in the caller or in a forked child. A handler may also fork from inside training: the child never
hangs; it finishes the training with the parent's model, or ends at once with a message when the
fork cut parallel work short. Each case runs in a fresh interpreter under a CPU mask of 1, 2 or 3
CPUs (set before the module is imported, so the thread library first starts under it), in a
process group of its own, so that whatever it forked goes down with it when it hangs."""

import hashlib
import inspect
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import wendlemoor
from child_env import SANITIZED, last_cpus, module_env, stuck_in_sanitizer_runtime

pytestmark = pytest.mark.skipif(
    not (hasattr(os, "fork") and hasattr(os, "sched_setaffinity") and hasattr(signal, "setitimer")),
    reason="forks, CPU affinity masks, interval timers",
)

# A case that has given no answer by then has hung; each takes a few seconds when it works. A
# sanitized debug build (make test-sanitize) runs 13 to 19 times slower, and its cases took up to
# 80 s: a handler on one CPU that makes its own call and joins a predicting thread, three rounds,
# or a child forked on one CPU, which finishes its parent's call beside the parent's threads.
HANG_SECONDS = 240 if SANITIZED else 40
# The forking case waits this long for its own child (counted from its start), so that a child
# that hangs is reported as such before the whole case counts as hung.
CHILD_WAIT_SECONDS = 200 if SANITIZED else 32
# What a sanitized build cannot show: whether a child forked beside threads that allocate finishes,
# when the sanitizer runtime's allocator left it waiting for good on a lock that one of them held
# at the fork (see child_env.stuck_in_sanitizer_runtime). The busy threads' chunks allocate and
# free 64 KiB blocks over and over, and the forking case's child was stuck so in 3 of 29 runs on
# 2 CPUs. Such a child fails nothing in a sanitized run; one stuck anywhere else still fails.
STUCK_IN_SANITIZER = (
    "the forked child waits for good on a lock of the sanitizer runtime's allocator, which a thread "
    "of the parent held at the fork: this runtime takes none of its locks around fork()"
)

# argv: the allowed CPUs, the compiled model ("-" for none), the seconds a forking case waits for
# its child, and the case's own arguments.
# The case's own text follows; it defines run(), which prints one line of results and leaves
# through os._exit, since its busy threads are still inside the module.
PRELUDE = """
import hashlib
import json
import os
import sys
import time

start = time.monotonic()
os.sched_setaffinity(0, {int(cpu) for cpu in sys.argv[1].split(",")})

import signal
import threading
import traceback
import warnings

import numpy as np
import wendlemoor as wm

# Python 3.12+ warns that a child of a threaded process may deadlock: that is the case tried.
warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*fork.*")

# "-": the case trains its own model, and its training is what first starts the module's threads.
fast = None
if sys.argv[2] != "-":
    with open(sys.argv[2], "rb") as f:
        fast = wm.OptimizedModel.deserialize_compiled(f.read())
rng = np.random.default_rng(1)
wrong = []

def busy(rows, expected):
    def loop():
        while True:
            if fast.predict(rows).tobytes() != expected:
                wrong.append("busy")
    threading.Thread(target=loop, daemon=True).start()

# Rows of `size` and the lone caller's answer for them, once `threads` threads keep the model
# busy with rows of `busy_size`.
def beside_busy_threads(size, threads, busy_size):
    rows, side = rng.normal(size=(size, 8)), rng.normal(size=(busy_size, 8))
    expected = fast.predict(rows).tobytes()
    expected_side = fast.predict(side).tobytes()
    for _ in range(threads):
        busy(side, expected_side)
    time.sleep(0.2)
    return rows, expected

# The main thread's call on `rows`, during which inside[0] is true (a handler reads it to tell
# whether it ran inside the call); a result other than `expected` is noted as wrong.
def main_call(rows, expected, inside):
    inside[0] = True
    result = fast.predict(rows).tobytes()
    inside[0] = False
    if result != expected:
        wrong.append("main")

# How forked child `pid` ended by `deadline` (monotonic seconds): its exit code; "hung" when it
# still ran at the deadline; or "stuck-in-sanitizer" when it was found waiting for good on a lock
# of the preloaded sanitizer runtime (asleep on one, looked for once a second; spinning on one,
# looked for at the deadline; see the tests). A child that did not end is killed.
def child_outcome(pid, deadline):
    look_at, stuck = time.monotonic() + 1, False
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        if time.monotonic() >= look_at:
            if stuck := stuck_in_sanitizer_runtime(pid):
                break
            look_at = time.monotonic() + 1
        time.sleep(0.01)
    if done[0] != 0:
        return os.waitstatus_to_exitcode(done[1])
    stuck = stuck or stuck_in_sanitizer_runtime(pid, stop=True)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "stuck-in-sanitizer" if stuck else "hung"

# The case's own child, by the case's deadline (argv[3] seconds from its start).
def wait_for_child(pid):
    return child_outcome(pid, start + float(sys.argv[3]))

def leave_with(line):
    print(line, flush=True)
    os._exit(0)
"""

# Runs the case's run(), which leaves through leave_with.
EPILOGUE = """
try:
    run()
except BaseException as error:
    # A RecursionError's traceback would run to thousands of lines: its last line says enough.
    print("".join(traceback.format_exception_only(type(error), error)).strip(), file=sys.stderr)
    sys.stderr.flush()
    os._exit(1)
"""

# Every argv[4] seconds the SIGALRM handler predicts 300 rows on the model the main thread is
# predicting 300 rows on, while 7 threads predict 200,000 rows at a time. Prints the main thread's
# calls, the handler's runs, how many of those began inside a main-thread call, and which results
# differed from the lone caller's.
REENTRANT = """
def run():
    interval = float(sys.argv[4])
    few, expected_few = beside_busy_threads(300, 7, 200_000)
    inside, runs, nested = [False], [0], [0]

    def on_alarm(signum, frame):
        runs[0] += 1
        nested[0] += inside[0]
        if fast.predict(few).tobytes() != expected_few:
            wrong.append("handler")

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    calls, began = 0, time.monotonic()
    # Twenty calls at least, and on until the handler has run from inside a few of them (or a
    # few seconds have gone by), however short the calls are.
    while calls < 20 or (nested[0] < 5 and time.monotonic() < began + 5):
        inside[0] = True
        result = fast.predict(few).tobytes()
        inside[0] = False
        calls += 1
        if result != expected_few:
            wrong.append("main")
    signal.setitimer(signal.ITIMER_REAL, 0)
    leave_with(f"calls={calls} runs={runs[0]} nested={nested[0]} wrong={','.join(wrong) or '-'}")
"""

# Once, 0.1 s into the main thread's 2,000,000-row call (which 3 threads share the model with),
# the SIGALRM handler forks. The child goes on with that call, writes how it ended to a pipe and
# leaves; the parent ends its own call, then waits for the child. Prints the parent's outcome,
# the child's, the phase of the main call when the fork came, the child's exit, the seconds of
# the parent's call and which results of the busy threads differed.
FORKING = """
def run():
    rows, expected = beside_busy_threads(2_000_000, 3, 50_000)
    verdict_r, verdict_w = os.pipe()
    phase, forked, phase_at_fork = ["before"], [None], ["no-fork"]

    def on_alarm(signum, frame):
        phase_at_fork[0] = phase[0]
        forked[0] = os.fork()

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    phase[0] = "calling"
    began = time.monotonic()
    try:
        outcome = "right" if fast.predict(rows).tobytes() == expected else "wrong"
    except RuntimeError as error:
        outcome = "fork-refused" if "fork" in str(error).lower() else f"RuntimeError:{error}"
    except BaseException as error:
        outcome = f"{type(error).__name__}:{error}"
    phase[0] = "returned"
    seconds = time.monotonic() - began
    if forked[0] == 0:
        os.write(verdict_w, outcome.replace(" ", "_").encode())
        os._exit(0)
    os.close(verdict_w)
    child = str(wait_for_child(forked[0])) if forked[0] else "none"
    child_outcome = os.read(verdict_r, 4096).decode() or "-"
    parent, busy_wrong = outcome.replace(" ", "_"), ",".join(wrong) or "-"
    leave_with(f"{parent} {child_outcome} {phase_at_fork[0]} {child} {seconds:.2f} wrong={busy_wrong}")
"""

# 0.05 s into the main thread's 200,000-row call, the SIGALRM handler starts a thread that predicts
# 50,000 rows on the same model, and waits for it. Before that, per argv[4], the handler makes a
# module call of its own long enough for its own Ctrl-C check to run inside the handler's:
# "none", "optimized" (predict_proba on the same model) or "plain" (Model.predict of a model
# without a pool). Argv[5] rounds, each with a call and an alarm of its own. Prints whether the
# handler ran inside the call every time and which results differed from the lone caller's.
WAITING = """
def run():
    first, rounds = sys.argv[4], int(sys.argv[5])
    big, mid, own = (rng.normal(size=(n, 8)) for n in (200_000, 50_000, 100_000))
    expected, expected_mid = fast.predict(big).tobytes(), fast.predict(mid).tobytes()
    if first == "plain":
        x = rng.normal(size=(20_000, 8))
        plain = wm.train(x, (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64), algorithm="gbm", n_trees=60, canaries=0)
        own_call = lambda: plain.predict(own)
    elif first == "optimized":
        own_call = lambda: fast.predict_proba(own)
    else:
        own_call = None
    expected_own = own_call().tobytes() if own_call else None
    inside, nested = [False], [True]

    def on_alarm(signum, frame):
        nested[0] = nested[0] and inside[0]
        if own_call and own_call().tobytes() != expected_own:
            wrong.append("own")
        got = []
        thread = threading.Thread(target=lambda: got.append(fast.predict(mid).tobytes()))
        thread.start()
        thread.join()
        if got != [expected_mid]:
            wrong.append("thread")

    signal.signal(signal.SIGALRM, on_alarm)
    for _ in range(rounds):
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        main_call(big, expected, inside)
    leave_with(f"nested={nested[0]} wrong={','.join(wrong) or '-'}")
"""

# A graceful shutdown: three threads predict 50,000 rows at a time on the model until told to stop,
# and 0.1 s into the main thread's 200,000-row call a timer thread sends the process SIGTERM, whose
# handler tells them to stop and joins them. Prints whether the handler ran inside the call, the
# threads' calls, and which results differed from the lone caller's.
SHUTDOWN = """
def run():
    big, side = rng.normal(size=(200_000, 8)), rng.normal(size=(50_000, 8))
    expected, expected_side = fast.predict(big).tobytes(), fast.predict(side).tobytes()
    stop, calls, inside, nested = threading.Event(), [0], [False], [False]

    def work():
        while not stop.is_set():
            if fast.predict(side).tobytes() != expected_side:
                wrong.append("worker")
            calls[0] += 1

    workers = [threading.Thread(target=work) for _ in range(3)]
    for worker in workers:
        worker.start()
    time.sleep(0.2)

    def on_term(signum, frame):
        nested[0] = inside[0]
        stop.set()
        for worker in workers:
            worker.join()

    signal.signal(signal.SIGTERM, on_term)
    threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGTERM)).start()
    main_call(big, expected, inside)
    leave_with(f"nested={nested[0]} calls={calls[0]} wrong={','.join(wrong) or '-'}")
"""

# Once, 0.1 s into training on the rows of argv[4] (an .npz of x and y) with the options of argv[5]
# (JSON), the SIGALRM handler forks, the child's stderr going to a pipe of the parent's. A child
# that returns from training writes its model's digest (or the error it got) to another pipe and
# leaves. Prints, as JSON, the parent's digest, where the fork came, the child's exit, digest and
# stderr, and the seconds of the parent's training and of the fork into it.
FORK_IN_TRAINING = """
import hashlib
import json

def digest(model):
    return hashlib.sha256(model.serialize().encode()).hexdigest()

def run():
    data = np.load(sys.argv[4])
    x, y, options = data["x"], data["y"], json.loads(sys.argv[5])
    verdict_r, verdict_w = os.pipe()
    err_r, err_w = os.pipe()
    phase, forked, phase_at_fork, fork_at = ["before"], [None], ["no-fork"], [None]

    def on_alarm(signum, frame):
        phase_at_fork[0], fork_at[0] = phase[0], time.monotonic() - began
        saved = os.dup(2)
        os.dup2(err_w, 2)
        try:
            forked[0] = os.fork()
        finally:
            if forked[0] != 0:
                os.dup2(saved, 2)
                os.close(saved)

    signal.signal(signal.SIGALRM, on_alarm)
    began = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    phase[0] = "training"
    try:
        outcome = digest(wm.train(x, y, **options))
    except BaseException as error:
        if forked[0] != 0:
            raise
        outcome = f"{type(error).__name__}: {error}"
    phase[0] = "returned"
    seconds = time.monotonic() - began
    if forked[0] == 0:
        os.write(verdict_w, outcome.encode())
        os._exit(0)
    os.close(verdict_w)
    os.close(err_w)
    child = wait_for_child(forked[0]) if forked[0] else "none"
    report = {
        "parent": outcome, "phase": phase_at_fork[0], "child": child,
        "child_digest": os.read(verdict_r, 4096).decode(),
        "child_stderr": os.read(err_r, 65536).decode(errors="replace"),
        "seconds": round(seconds, 2), "fork_at": fork_at[0] and round(fork_at[0], 2),
    }
    leave_with(json.dumps(report))
"""

# Again and again, 20 to 155 ms into the main thread's 60,000-row call (6 threads keep the model
# busy with 100,000-row calls), the SIGALRM handler forks; the child finishes that call and
# leaves, with status 1 if its answer differed. For argv[4] seconds or until argv[5] forks whose
# children were not stuck in the sanitizer runtime. Prints the trials, the forks, the children
# that hung (still running argv[6] seconds after the parent's call returned; then killed), were
# stuck in the sanitizer runtime (see child_outcome) or answered wrong, and which results of the
# parent's threads differed.
REPEATED_FORKS = """
def run():
    seconds, most_forks, child_seconds = float(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
    rows, expected = beside_busy_threads(60_000, 6, 100_000)
    forked = [None]

    def on_alarm(signum, frame):
        if forked[0] is None:
            forked[0] = os.fork()

    signal.signal(signal.SIGALRM, on_alarm)
    trials, forks, hung, stuck, failed, began = 0, 0, 0, 0, 0, time.monotonic()
    while forks - stuck < most_forks and time.monotonic() < began + seconds:
        forked[0] = None
        signal.setitimer(signal.ITIMER_REAL, 0.02 + 0.015 * (trials % 10))
        right = fast.predict(rows).tobytes() == expected
        if forked[0] == 0:
            os._exit(0 if right else 1)
        signal.setitimer(signal.ITIMER_REAL, 0)
        if forked[0] == 0:  # forked after the call returned: nothing to finish
            os._exit(0)
        trials += 1
        if not right:
            wrong.append("main")
        if forked[0]:
            forks += 1
            outcome = child_outcome(forked[0], time.monotonic() + child_seconds)
            hung += outcome == "hung"
            stuck += outcome == "stuck-in-sanitizer"
            failed += outcome not in (0, "hung", "stuck-in-sanitizer")
    counts = f"trials={trials} forks={forks} hung={hung} stuck={stuck} failed={failed}"
    leave_with(f"{counts} wrong={','.join(wrong) or '-'}")
"""

SCRIPTS = {
    "reentrant": REENTRANT, "forking": FORKING, "waiting": WAITING, "shutdown": SHUTDOWN,
    "fork-in-training": FORK_IN_TRAINING, "repeated-forks": REPEATED_FORKS,
}


def script(case):
    return PRELUDE + inspect.getsource(stuck_in_sanitizer_runtime) + SCRIPTS[case] + EPILOGUE


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """The compiled models the cases load: boosting of 200 trees for the handlers that predict or
    wait for other threads' calls, 20 for the forking case, whose 2,000,000 rows would take too
    long on one CPU with more, and 60 for the repeated forks."""
    folder = tmp_path_factory.mktemp("models")
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 8))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    paths = {}
    for case, trees in [("reentrant", 200), ("forking", 20), ("repeated-forks", 60)]:
        model = wendlemoor.train(x, y, algorithm="gbm", n_trees=trees, canaries=0)
        paths[case] = folder / f"{case}.wmca"
        paths[case].write_bytes(model.optimize_inference().serialize_compiled())
    return paths


def run_case(case, cpus, model, *arguments, hang_seconds=HANG_SECONDS):
    """Runs the case under the last `cpus` CPUs in its own process group, given the compiled model
    (or "-") and the case's own arguments; returns its exit code, output and error output. Fails
    when it has given no answer within `hang_seconds` or leaves a process of its group running."""
    mask = last_cpus(cpus)
    child = subprocess.Popen(
        [sys.executable, "-c", script(case), mask, str(model), str(CHILD_WAIT_SECONDS),
         *map(str, arguments)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=module_env(),
        start_new_session=True,
    )
    began = time.monotonic()
    try:
        out, err = child.communicate(timeout=hang_seconds)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"{case} on CPUs {mask}: no answer within {hang_seconds} s\n{out}{err[-2000:]}")
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    else:
        pytest.fail(f"{case} on CPUs {mask} left a process of its group running")
    print(f"{case} on CPUs {mask}: {time.monotonic() - began:.1f} s, {out.strip()}")
    return child.returncode, out, err


CPU_COUNTS = [pytest.param(cpus, id=f"{cpus}-cpu") for cpus in (1, 2, 3)]

# The reentrant handler's interval. Its 300 rows take about 1 ms alone, 20 to 23 ms in a sanitized
# build, and longer beside the busy threads: a handler that outlasts its interval is run again from
# inside itself, deeper each time, until RecursionError (as it was, on 2 and 3 CPUs one of which
# another process kept busy).
REENTRANT_INTERVAL = 0.25 if SANITIZED else 0.05


@pytest.mark.parametrize("cpus", CPU_COUNTS)
def test_a_handler_predicting_on_the_busy_model_gets_the_lone_callers_results(cpus, models):
    code, out, err = run_case("reentrant", cpus, models["reentrant"], REENTRANT_INTERVAL)
    assert (code, err) == (0, ""), (code, out, err[-2000:])
    fields = dict(field.split("=") for field in out.split())
    assert fields["wrong"] == "-", out
    # Else the handler only ever ran between calls, and nothing was tried.
    assert int(fields["nested"]) > 0, out


@pytest.mark.parametrize("cpus", CPU_COUNTS)
def test_a_child_forked_by_a_handler_inside_a_shared_call_finishes_it(cpus, models):
    code, out, err = run_case("forking", cpus, models["forking"])
    assert (code, err) == (0, ""), (code, out, err[-2000:])
    parent, child, phase, child_exit, _, wrong = out.split()
    # The handler ran from inside the call (else nothing was tried), the child left by its own
    # os._exit(0), and the call's answer was the model's in both processes, or the child was told
    # that the fork cut its call short.
    assert phase == "calling", out
    assert parent == "right", out
    assert wrong == "wrong=-", out
    if SANITIZED and child_exit == "stuck-in-sanitizer":
        pytest.xfail(STUCK_IN_SANITIZER)
    assert child_exit == "0", out
    assert child in ("right", "fork-refused"), out


# What a process does, the runtime that stands in for the sanitizer's (the C library, whose code
# Python's lock waits, its yields and a C spin lock run; the interpreter's code, whose own
# allocator serves its small objects; both; or the preloaded sanitizer's own), whether it may be
# stopped to be looked at, and whether it counts as stuck there for good: only its one thread
# asleep on a lock with no time limit in a call the runtime made, or spinning on a lock in the
# runtime's code and yielding the processor there, as the sanitizer's spin locks do (seen only
# when stopped). A sanitized build's child stuck anywhere else (a lock of ours, a sleep, work that
# never ends, a wait another of its threads could end, a spin that never yields) must still count
# as hung, and so must one alive in a loop of its own that allocates small blocks, or that calls
# one of the sanitizer's interceptors over and over on long inputs, though it then runs mostly in
# the runtime's code, at one stack pointer and a few instructions.
STUCK_CASES = [
    pytest.param("lock", "the C library", False, True, id="asleep-on-a-lock-in-the-runtime"),
    pytest.param("lock", "the interpreter", True, False, id="asleep-on-a-lock-outside-the-runtime"),
    pytest.param("lock", "the preloaded sanitizer's, if any", True, False,
                 id="asleep-on-a-lock-outside-the-sanitizer"),
    pytest.param("lock-beside-a-thread", "the C library", True, False, id="asleep-beside-another-thread"),
    pytest.param("lock-for-a-while", "the C library", True, False, id="asleep-on-a-lock-with-a-timeout"),
    pytest.param("yield", "the C library and the interpreter", True, True,
                 id="spinning-and-yielding-in-the-runtime"),
    pytest.param("yield", "the C library and the interpreter", False, False,
                 id="spinning-and-yielding-unseen-unless-stopped"),
    pytest.param("yield", "the interpreter", True, False, id="spinning-and-yielding-outside-the-runtime"),
    pytest.param("spin", "the C library", True, False, id="spinning-without-a-yield-in-the-runtime"),
    pytest.param("spin", "the interpreter", True, False, id="spinning-on-a-lock-outside-the-runtime"),
    pytest.param("sleep", "the C library", True, False, id="asleep-for-a-while"),
    pytest.param("work", "the C library", True, False, id="working"),
    pytest.param("allocate", "the interpreter", True, False, id="allocating-in-a-loop-in-the-runtime"),
    pytest.param("compare", "the preloaded sanitizer's, if any", True, False,
                 id="comparing-long-strings-in-an-interceptor"),
    pytest.param("check-region", "the preloaded sanitizer's, if any", True, False,
                 id="checking-a-big-region-in-the-sanitizer"),
]
STUCK_PROGRAMS = {
    "lock": "lock = threading.Lock(); lock.acquire(); print(flush=True); lock.acquire()",
    "lock-beside-a-thread": "threading.Thread(target=time.sleep, args=(600,), daemon=True).start(); "
                            "lock = threading.Lock(); lock.acquire(); print(flush=True); lock.acquire()",
    "lock-for-a-while": "lock = threading.Lock(); lock.acquire(); print(flush=True); "
                        "lock.acquire(timeout=600)",
    "spin": "libc = ctypes.CDLL(None); word = ctypes.c_int(); lock = ctypes.byref(word); "
            "libc.pthread_spin_init(lock, 0); libc.pthread_spin_lock(lock); print(flush=True); "
            "libc.pthread_spin_lock(lock)",
    "yield": "import os; print(flush=True)\nwhile True: os.sched_yield()",
    "sleep": "print(flush=True); time.sleep(600)",
    "work": "print(flush=True)\nwhile True: pass",
    "allocate": "print(flush=True)\nwhile True: [0.0] * 4",
    # The sanitizer's strcmp compares in its own loop, then checks the bytes it read.
    "compare": "libc = ctypes.CDLL(None); a = b'x' * 10**8; b = b'x' * 10**8; print(flush=True)\n"
               "while True: libc.strcmp(a, b)",
    "check-region": "libc = ctypes.CDLL(None); block = ctypes.create_string_buffer(10**8); print(flush=True)\n"
                    "while True: libc.__asan_region_is_poisoned(block, len(block))",
}


# Tried where the answer is used: a sanitized run (20 s of children that wait, spin or work in
# each suite of the plain builds for a function they never call).
@pytest.mark.skipif(not SANITIZED, reason="children are told apart as stuck in the sanitizer in sanitized runs only")
@pytest.mark.parametrize("program, runtime, stop, stuck", STUCK_CASES)
def test_a_child_counts_as_stuck_in_the_sanitizer_only_on_its_runtimes_lock(program, runtime, stop, stuck):
    files = [line.split()[-1] for line in open("/proc/self/maps")]
    libc = next((path for path in files if "/libc.so" in path), None)
    if libc is None:
        pytest.skip("no C library named libc.so among this process's files")
    # The interpreter's code: in its shared library when it has one, else in its executable.
    interpreter = next((path for path in files if "/libpython" in path), sys.executable)
    runtimes = {"the C library": [libc], "the interpreter": [interpreter],
                "the C library and the interpreter": [libc, interpreter]}.get(runtime)
    program = "import ctypes, threading, time\n" + STUCK_PROGRAMS[program]
    child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, text=True)
    try:
        child.stdout.readline()  # it is about to wait, spin, sleep, work or compare
        # Found within a few seconds when it is stuck there; never, over a second, when it is not.
        end = time.monotonic() + (5 if stuck else 1)
        while not (found := stuck_in_sanitizer_runtime(child.pid, runtimes, stop)):
            if time.monotonic() > end:
                break
            time.sleep(0.05)
        assert found == stuck
    finally:
        child.kill()
        child.wait()


# The forks the repeated forks must reach, else the alarms all came between calls and little was
# tried.
FORKS_WANTED = 20
# Their run: the seconds it tries for, the forks it stops at, the seconds each child may take
# once its parent's call has returned, and the bound of the whole case. A trial takes a fraction
# of a second; in a sanitized build about 5 s (the parent's call beside six busy threads), so
# there the run goes on until it has the forks wanted. Its children were all done by the time
# their parent's call returned, there too, but get more time before they count as hung.
REPEATED_FORKS_RUN = (
    {"seconds": 300, "most_forks": FORKS_WANTED, "child_seconds": 60, "hang_seconds": 300 + HANG_SECONDS}
    if SANITIZED else {"seconds": 20, "most_forks": 200, "child_seconds": 5, "hang_seconds": HANG_SECONDS}
)


# Forks at random points of calls shared with busy threads: between the caller's pieces, inside
# them, while it holds a turn, waits for one or has lent its own to the check that forks. Another
# thread of the parent may hold the turns' lock at the fork; no child may wait for it.
def test_children_forked_again_and_again_inside_shared_calls_all_finish(models):
    run = REPEATED_FORKS_RUN
    code, out, err = run_case("repeated-forks", 2, models["repeated-forks"], run["seconds"],
                              run["most_forks"], run["child_seconds"], hang_seconds=run["hang_seconds"])
    assert (code, err) == (0, ""), (code, out, err[-2000:])
    fields = dict(field.split("=") for field in out.split())
    assert (fields["hung"], fields["failed"], fields["wrong"]) == ("0", "0", "-"), out
    # A child stuck in the sanitizer runtime (see STUCK_IN_SANITIZER) counts as no fork tried.
    assert fields["stuck"] == "0" or SANITIZED, out
    assert int(fields["forks"]) - int(fields["stuck"]) >= FORKS_WANTED, out


# A handler that waits for other threads' calls on the model the main thread is inside a call on:
# one thread it starts, or, as a graceful shutdown does, the threads that were predicting already.
# A handler may first call the module itself, long enough for that call's own Ctrl-C check to
# run inside the outer one: the turn lent for the outer check stays lent until the handler returns,
# else at one CPU the thread it joins waits for good for the turn its own caller holds.
WAITING_CASES = [
    pytest.param("shutdown", cpus, [], id=f"shutdown-{cpus}-cpu") for cpus in (1, 2, 3)
] + [
    pytest.param("waiting", cpus, ["none", 1], id=f"waiting-{cpus}-cpu") for cpus in (1, 2, 3)
] + [
    pytest.param("waiting", 1, [first, 3], id=f"waiting-after-{first}-call-1-cpu") for first in ("optimized", "plain")
]


@pytest.mark.parametrize("case, cpus, arguments", WAITING_CASES)
def test_a_handler_waiting_for_other_threads_calls_sees_them_end(case, cpus, arguments, models):
    code, out, err = run_case(case, cpus, models["reentrant"], *arguments)
    assert (code, err) == (0, ""), (code, out, err[-2000:])
    fields = dict(field.split("=") for field in out.split())
    assert fields["nested"] == "True", out
    assert fields["wrong"] == "-", out


# name: the options of training, and the rows it trains on, enough that the alarm comes well
# before training ends under 3 CPUs.
TRAININGS = {
    "forest": ({"algorithm": "rf", "n_trees": 100}, 60_000),
    "boosting": ({"algorithm": "gbm", "n_trees": 100, "canaries": 0}, 60_000),
    "tree": ({"algorithm": "dt", "max_depth": 12}, 400_000),
}


@pytest.fixture(scope="module")
def trainings(tmp_path_factory):
    """Per training: its rows (an .npz file), its options as JSON, and the digest of the model it
    gives when nothing forks (the same for every thread count)."""
    folder = tmp_path_factory.mktemp("trainings")
    rng = np.random.default_rng(0)
    x = rng.normal(size=(max(rows for _, rows in TRAININGS.values()), 8))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    cases = {}
    for name, (options, rows) in TRAININGS.items():
        path = folder / f"{name}.npz"
        np.savez(path, x=x[:rows], y=y[:rows])
        model = wendlemoor.train(x[:rows], y[:rows], **options)
        digest = hashlib.sha256(model.serialize().encode()).hexdigest()
        cases[name] = (path, json.dumps(options), digest)
    return cases


# What a child forked inside training may do: finish it, with the parent's model ("finishes"), or,
# when the fork cut parallel work short, end at once with status 70 and a one-line message
# ("ends"). Under one CPU no work is parallel; a forest under three always is when the alarm
# comes; elsewhere it depends on where the fork lands.
FORKS_IN_TRAINING = [
    pytest.param(name, cpus, allowed, id=f"{name}-{cpus}-cpu")
    for name, cpus, allowed in [
        ("forest", 1, {"finishes"}),
        ("forest", 3, {"ends"}),
        ("boosting", 1, {"finishes"}),
        ("boosting", 3, {"finishes", "ends"}),
        ("tree", 1, {"finishes"}),
        ("tree", 3, {"finishes", "ends"}),
    ]
]


@pytest.mark.parametrize("name, cpus, allowed", FORKS_IN_TRAINING)
def test_a_child_forked_by_a_handler_inside_training_finishes_it_or_ends_at_once(
    name, cpus, allowed, trainings
):
    path, options, expected = trainings[name]
    code, out, err = run_case("fork-in-training", cpus, "-", path, options)
    assert (code, err) == (0, ""), (code, out, err[-2000:])
    report = json.loads(out)
    assert report["phase"] == "training", out
    assert report["parent"] == expected, out
    if SANITIZED and report["child"] == "stuck-in-sanitizer":
        pytest.xfail(STUCK_IN_SANITIZER)
    assert report["child"] != "hung", f"the forked child hung: {out}"
    message = report["child_stderr"].strip()
    if (report["child"], report["child_digest"], message) == (0, expected, ""):
        outcome = "finishes"
    elif (
        report["child"] == 70 and report["child_digest"] == "" and "\n" not in message
        and "forked in the middle of parallel work" in message
    ):
        outcome = "ends"
    else:
        outcome = "neither"
    assert outcome in allowed, f"the child {outcome}, expected: {' or '.join(sorted(allowed))}\n{out}"

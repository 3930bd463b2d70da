"""The environment of a child interpreter that must import the module under test: the parent's, with
the module's own directory on PYTHONPATH; the CPUs a child may be pinned to; whether the module
under test is a sanitized build; the check of a child that stopped its call at several moments;
and whether a forked child is stuck in the sanitizer's runtime."""
import concurrent.futures
import json
import os
import queue
import subprocess
from pathlib import Path

import pytest

import wendlemoor

# Whether the module is a sanitized debug build (make test-sanitize preloads the sanitizer's
# runtime into the interpreter, which is not built with it): it runs 13 to 19 times slower, so
# a test that bounds the time of work gives it more.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

# Set by .ci/other_pythons for the suites it runs under the interpreters other than the main
# one. Cases that time the same C++ loops, one child process each, whatever the interpreter
# then run a few of their kind there: the binding's part (the handler's exception reaching the
# caller) is the same for every case, and those cases were most of such a suite's time. Whole
# tests of C++ work alone are marked main_interpreter instead (conftest.py).
OTHER_INTERPRETER = os.environ.get("WENDLEMOOR_OTHER_INTERPRETER") == "1"


def timed_under_the_main_interpreter(case, kept):
    """Skips `case` under another interpreter's suite unless it is one of `kept`."""
    if OTHER_INTERPRETER and case not in kept:
        pytest.skip("timed under the main interpreter: the same C++ loops; "
                    f"this interpreter's suite times {', '.join(kept)}")


def assert_stops_landed(child, bound):
    """Checks a child that stopped its call at several moments and printed, last, the JSON line
    {"waited": [[moment, seconds from the signal to the exception, or null when the call ended
    first], ...], "same": whether the call after the stops gave the first call's result}: it
    exited cleanly, at least three stops landed, each within `bound`, and nothing was kept."""
    assert child.returncode == 0, child.stderr[-3000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    waited = [seconds for _, seconds in report["waited"] if seconds is not None]
    # The first moments come well inside every call; a late one may miss a quick call.
    assert len(waited) >= 3, report
    assert max(waited) <= bound, report
    assert report["same"], report


def forest_data(rows=20000):
    """The rows the Ctrl-C tests train their saved forests on (8 normal features, two of which
    decide the class with noise), and the generator, to draw more from it."""
    import numpy as np

    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, 8))
    y = (x[:, 0] + x[:, 1] + rng.normal(size=len(x)) > 0).astype(np.int64)
    return x, y, rng


def module_env():
    return dict(os.environ, PYTHONPATH=str(Path(wendlemoor.__file__).resolve().parent))


def run_pinned_children(commands, timeout, at_once=4):
    """Runs each of `commands` (key -> a function of a CPU number giving the child's argv) with
    up to `at_once` children at a time, each on a CPU of its own among the last of this process's
    set; returns key -> CompletedProcess (text output). A child that times its own work on one
    CPU then finds it as busy as when the children ran one after another: every CPU runs one
    child, beside whatever else already ran there."""
    free = queue.SimpleQueue()
    allowed = sorted(os.sched_getaffinity(0))
    for cpu in allowed[-min(at_once, len(allowed)):]:
        free.put(cpu)

    def run(argv_on):
        cpu = free.get()
        try:
            return subprocess.run(argv_on(cpu), capture_output=True, text=True, env=module_env(),
                                  timeout=timeout)
        finally:
            free.put(cpu)

    with concurrent.futures.ThreadPoolExecutor(max_workers=free.qsize()) as pool:
        futures = {key: pool.submit(run, argv_on) for key, argv_on in commands.items()}
        return {key: future.result() for key, future in futures.items()}


def last_cpus(count):
    """The last `count` CPUs this process may use, as a taskset-style list ("5,6,7"); skips the
    test when it may use fewer. The last ones, since CPU 0 need not be in a container's set."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < count:
        pytest.skip(f"the test process may use only {len(allowed)} CPU(s), {count} needed")
    return ",".join(map(str, allowed[-count:]))




# A sanitized build preloads GCC 12's AddressSanitizer runtime, whose allocator takes none of its
# locks around fork(): a child forked while another thread of the parent held one waits for it for
# good (asleep on a size class's lock, which a thread takes to refill or drain its cache of that
# size; or spinning, and yielding the processor, on the lock of the quarantine of freed blocks).
# glibc's allocator takes its locks around fork, and no ASAN_OPTIONS setting makes this one do so.
# The tests whose children are forked beside threads that allocate tell such a child apart with
# this function: in a sanitized run it fails nothing and nothing more is checked of it (the plain
# build's run checks that it finishes); a child stuck anywhere else still fails.
def stuck_in_sanitizer_runtime(pid, runtimes=None, stop=False):
    """Whether process `pid`, a forked child, is stuck for good on a lock of a sanitizer runtime
    (one of its allocator's, which a thread of the parent held at the fork). A process of one
    thread waits on a lock only while a thread it does not have holds it: nothing ends that wait.
    Found so when its one thread sleeps on a futex with no time limit, in a system call that the
    runtime made, at two looks 0.1 s apart; or, with `stop`, when it is stopped (SIGSTOP, then
    SIGCONT) ten times over half a second, is found each time in the runtime's own code (outside
    a system call, in a yield of the processor or in such a futex wait), and at least one look
    finds it in the yield or the wait. A live loop of its own that allocates small blocks, or that
    spends its time in one of the runtime's interceptors (a strcmp over long strings, a check of a
    big region), runs mostly in the runtime's code too, but never yields there nor waits.
    `runtimes`: the runtimes' files (default: the sanitizers' of LD_PRELOAD). False when anything
    cannot be read (Linux /proc only) or on a machine whose system calls are not known here.
    Self-contained: the tests' child scripts carry its source."""
    import os
    import signal
    import time

    calls = {"x86_64": (202, 24), "aarch64": (98, 124), "riscv64": (98, 124)}.get(os.uname().machine)
    if runtimes is None:
        preloaded = os.environ.get("LD_PRELOAD", "").replace(":", " ").split()
        runtimes = [path for path in preloaded if "san" in os.path.basename(path)]
    runtimes = {os.path.realpath(path) for path in runtimes}
    if calls is None or not runtimes:
        return False
    futex, sched_yield = calls

    # Where the thread is: "running", or (the system call's number, -1 outside one, its six
    # arguments (none outside one), its stack pointer and its program counter), read while it
    # sleeps or is stopped.
    def where():
        if len(os.listdir(f"/proc/{pid}/task")) != 1:
            return None
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
        if fields == ["running"]:
            return "running"
        number, *arguments, sp, pc = fields
        return int(number), [int(field, 16) for field in arguments], int(sp, 16), int(pc, 16)

    def in_runtime(pc):
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                span = line.split(None, 5)
                low, high = (int(end, 16) for end in span[0].split("-"))
                if low <= pc < high:
                    return len(span) == 6 and os.path.realpath(span[5].strip()) in runtimes
        return False

    # FUTEX_WAIT or FUTEX_WAIT_BITSET (the flags aside) without a time limit, made by the runtime.
    def runtime_lock_wait(place):
        number, arguments, _, pc = place
        return number == futex and arguments[1] & 0x7F in (0, 9) and arguments[3] == 0 and in_runtime(pc)

    try:
        first = where()
        if first not in (None, "running") and runtime_lock_wait(first):
            time.sleep(0.1)
            return where() == first
        if not stop or first is None:
            return False
        places = []
        for _ in range(10):
            os.kill(pid, signal.SIGSTOP)
            try:
                end = time.monotonic() + 1
                while time.monotonic() < end:
                    with open(f"/proc/{pid}/stat") as f:
                        if f.read().rsplit(")", 1)[1].split()[0] == "T":
                            break
                    time.sleep(0.001)
                place = where()
            finally:
                os.kill(pid, signal.SIGCONT)
            if place in (None, "running"):
                return False
            number, _, _, pc = place
            if not (number in (-1, sched_yield) and in_runtime(pc) or runtime_lock_wait(place)):
                return False
            places.append(place)
            time.sleep(0.05)
        # The runtime's locks spin a little, then yield the processor (its spin locks, on every turn
        # once they have spun a hundred) or sleep on a futex: a child stuck on one was found in the
        # yield at every look. A live loop of the child's own never yields nor waits in the
        # runtime, in a process of one thread that contends with no one, though it may spend all
        # its time in the runtime's code, at one stack pointer and a few instructions (an
        # interceptor's loop over a long string, called again and again).
        return any(number != -1 for number, _, _, _ in places)
    except (OSError, ValueError, IndexError):
        return False

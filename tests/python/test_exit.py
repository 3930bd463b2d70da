"""The interpreter exits while daemon threads are inside the module's long calls (predictions of
both model kinds, training): Python ends each such thread as it takes the interpreter lock
back, in the middle of the call, and the process must still exit normally, every time.
Threads are started through `_thread` before `threading` is imported (no record of a main
thread exists there yet) and through `threading`."""

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from child_env import module_env

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="forced thread unwinding of POSIX threads")

EXITS = 80
HELD_EXITS = 4

CHILD = textwrap.dedent(
    """
    import _thread
    import random
    import sys
    import time

    import numpy as np
    import wendlemoor

    seed = int(sys.argv[1])
    # Not numpy.random: it imports threading.
    x = np.sin(np.arange(12000.0) * (1.0 + seed / 1000.0)).reshape(2000, 6)
    y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
    model = wendlemoor.train(x, y, algorithm="rf", n_trees=20, max_depth=6, physical_cores=2)
    optimized = model.optimize_inference(physical_cores=2)
    big = np.tile(x, (30, 1))
    calls = [lambda: optimized.predict(big), lambda: model.predict_proba(big),
             lambda: wendlemoor.train(x, y, algorithm="gbm", n_trees=50, physical_cores=2)]

    def forever(call):
        while True:
            call()

    assert "threading" not in sys.modules
    for call in calls:
        _thread.start_new_thread(forever, (call,))
    import threading
    for call in calls:
        threading.Thread(target=forever, args=(call,), daemon=True).start()
    time.sleep(random.Random(seed).uniform(0.05, 0.3))
    """
)


def test_exit_with_daemon_threads_inside_long_calls():
    env = module_env()

    def run(seed):
        child = subprocess.run([sys.executable, "-c", CHILD, str(seed)], capture_output=True, text=True,
                               env=env, timeout=120)
        return child.returncode, child.stderr

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        outcomes = list(pool.map(run, range(EXITS)))
    failures = [(seed, code, err[-300:]) for seed, (code, err) in enumerate(outcomes) if code != 0]
    assert failures == [], f"{len(failures)} of {EXITS} exits failed, first: {failures[:3]}"


# The C library's exit runs while a thread is inside a call that has yet to start its pool: the
# exit handlers must not destroy what the call goes on to use (the thread library's own limits,
# read as a pool starts, whose virtual methods are gone once destroyed: "pure virtual method
# called"). `exit` is called holding the interpreter lock, which the optimizing thread gives up
# as its call begins and never gets back, so the call is inside the module and stays there; a
# handler registered before the module was imported runs after the thread library's own and
# holds the exit open for `status` seconds (on_exit calls it as sleep(status)), long enough for
# the call to reach its pool. Copying the model and building its runtime come before the pool.
# Whether or not the call was inside when `exit` began, the child ends with its status and
# nothing on stderr.
HELD_CHILD = textwrap.dedent(
    """
    import ctypes
    import threading
    import time

    libc = ctypes.CDLL(None)
    assert libc.on_exit(ctypes.cast(libc.sleep, ctypes.c_void_p), None) == 0

    import numpy as np
    import wendlemoor

    x = np.sin(np.arange(4000.0)).reshape(1000, 4)
    y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
    model = wendlemoor.train(x, y, algorithm="rf", n_trees=1000, max_depth=8, physical_cores=2)

    def optimize_forever():
        while True:
            model.optimize_inference(physical_cores=2)

    threading.Thread(target=optimize_forever, daemon=True).start()
    time.sleep(0.05)
    ctypes.PyDLL(None).exit(1)
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="on_exit is glibc's")
def test_exit_handlers_while_a_call_is_inside():
    env = module_env()

    def run(_):
        child = subprocess.run([sys.executable, "-c", HELD_CHILD], capture_output=True, text=True, env=env,
                               timeout=120)
        return child.returncode, child.stderr

    with ThreadPoolExecutor(max_workers=HELD_EXITS) as pool:
        outcomes = list(pool.map(run, range(HELD_EXITS)))
    assert outcomes == [(1, "")] * HELD_EXITS

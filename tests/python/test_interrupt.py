"""Ctrl-C during long training and long predictions: KeyboardInterrupt within about a second,
nothing kept, the module usable afterwards. Each case runs in its own interpreter, which
receives a real SIGINT while the long call is under way."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import wendlemoor

# A sanitized debug build (make test-sanitize) runs many times slower: its chunks between two
# checks take longer, so it gets a wider bound.
LIMIT_SECONDS = 10.0 if "asan" in os.environ.get("LD_PRELOAD", "") else 2.0

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")

# The child builds its data, prints "ready" just before the long call, and reports how the
# call ended. Every call here would run for minutes if it were not stopped.
CHILD = textwrap.dedent(
    """
    import sys
    import numpy as np
    import wendlemoor

    case, cores = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 8))
    y = (x[:, 0] + x[:, 1] + rng.normal(size=len(x)) > 0).astype(np.int64)
    if case == "gbm":
        call = lambda: wendlemoor.train(x, y, algorithm="gbm", n_trees=10**5, canaries=0,
                                        physical_cores=cores)
    elif case == "rf":
        call = lambda: wendlemoor.train(x, y, algorithm="rf", n_trees=10**5, compute_oob=True,
                                        physical_cores=cores)
    else:
        model = wendlemoor.train(x[:2000], y[:2000], algorithm="rf", n_trees=1000, max_depth=12,
                                 physical_cores=cores)
        if case.startswith("optimized"):
            model = model.optimize_inference(physical_cores=cores)
        big = np.tile(x[:, :8], (50, 1))  # a million rows
        call = model.predict_proba if case.endswith("proba") else model.predict
        call = (lambda call: lambda: call(big))(call)
    print("ready", flush=True)
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        # Nothing is left half-done: the module trains again at once.
        small = wendlemoor.train(x[:100], y[:100], algorithm="rf", n_trees=3)
        assert small.predict(x[:5]).shape == (5,)
        print("KeyboardInterrupt", flush=True)
    """
)

CASES = [
    pytest.param("gbm", 1, id="boosting-1-thread"),
    pytest.param("gbm", 0, id="boosting-all-cores"),
    pytest.param("rf", 1, id="forest-1-thread"),
    pytest.param("rf", 0, id="forest-all-cores"),
    pytest.param("predict", 1, id="model-predict"),
    pytest.param("predict_proba", 1, id="model-predict-proba"),
    pytest.param("optimized", 0, id="optimized-predict"),
    pytest.param("optimized_proba", 0, id="optimized-predict-proba"),
]


@pytest.mark.parametrize("case, cores", CASES)
def test_ctrl_c_raises_keyboard_interrupt_within_two_seconds(case, cores):
    cores = cores or os.cpu_count()
    # The child imports the very module under test.
    env = dict(os.environ, PYTHONPATH=str(Path(wendlemoor.__file__).resolve().parent))
    child = subprocess.Popen([sys.executable, "-c", CHILD, case, str(cores)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.5)  # well inside the long call
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        waited = time.monotonic() - sent
        assert line == "KeyboardInterrupt", child.stderr.read()
        assert waited < LIMIT_SECONDS
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()

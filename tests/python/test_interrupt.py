"""Ctrl-C during long training and long predictions: KeyboardInterrupt within about a second,
nothing kept, the module usable afterwards. Each case runs in its own interpreter, which
receives a real SIGINT while the long call is under way."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import wendlemoor
from child_env import forest_data, SANITIZED, last_cpus, module_env

# A sanitized debug build (make test-sanitize) runs many times slower: its chunks between two
# checks take longer, so it gets a wider bound.
LIMIT_SECONDS = 10.0 if SANITIZED else 2.0

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")

# A Python started with SIGINT ignored keeps ignoring it (a background job of a shell script
# starts so): each child takes Python's own handler, as an interactive program has it, so that
# the tests also run from such a job.
DEFAULT_CTRL_C = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"

# The child builds its data, prints "ready" just before the long call, and reports how the
# call ended. Every call here would run for minutes if it were not stopped.
CHILD = DEFAULT_CTRL_C + textwrap.dedent(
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
    env = module_env()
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


# Python code that runs inside a module call (a method the module probes on the caller's
# input, an import of a frame library) is stalled until the SIGINT comes: its
# KeyboardInterrupt must reach the caller unchanged, never be taken for "the input means
# something else" or "the library is missing".
PROBE_CHILD = DEFAULT_CTRL_C + textwrap.dedent(
    """
    import json
    import sys
    import time
    import numpy as np
    import wendlemoor

    case, stalling_polars = sys.argv[1], sys.argv[2]

    def stall():
        print("ready", flush=True)
        time.sleep(60)

    class Stalling:
        def __index__(self):
            stall()

        @property
        def collect(self):
            stall()

    x = np.arange(40.0).reshape(20, 2)
    y = np.arange(20) % 2
    model = wendlemoor.train(x, y)
    if case == "import-polars":
        assert "polars" not in sys.modules
        sys.path.insert(0, stalling_polars)
        call = model.to_dataframe
    elif case == "import-polars-rows":
        # A table without rows is made from the rows as Python values, not typed columns.
        document = json.loads(wendlemoor.train(x, x[:, 0], algorithm="gbm", n_trees=2).serialize())
        document["model"]["trees"] = []
        sys.path.insert(0, stalling_polars)
        call = wendlemoor.Model.deserialize(json.dumps(document)).to_dataframe
    elif case == "predict-probe":
        call = lambda: model.predict(Stalling())
    elif case == "max-features":
        call = lambda: wendlemoor.train(x, y, max_features=Stalling())
    elif case == "bins":
        call = lambda: wendlemoor.train(x, y, bins=Stalling())
    try:
        result = call()
        print("returned", type(result).__name__, flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    """
)


def run_until_ready_then_interrupt(script, args, delay=0.2):
    """Starts `script` with `args`, sends SIGINT `delay` seconds after it prints "ready" and
    returns the line it prints next, the seconds that took and the rest of its output. (The
    signal comes from outside: a Python thread of the child would not run before a call that
    keeps the interpreter lock returns.)"""
    env = module_env()
    child = subprocess.Popen([sys.executable, "-c", script, *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        waited = time.monotonic() - sent
        rest = child.stdout.read()  # what readline has buffered included
        assert child.wait(timeout=120) == 0, child.stderr.read()
        return line, waited, rest
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("case", ["import-polars", "import-polars-rows", "predict-probe", "max-features", "bins"])
def test_ctrl_c_inside_a_probe_propagates(case, tmp_path):
    package = tmp_path / "polars"
    package.mkdir()
    (package / "__init__.py").write_text("print('ready', flush=True)\nimport time\ntime.sleep(60)\n")
    line, waited, _ = run_until_ready_then_interrupt(PROBE_CHILD, [case, str(tmp_path)])
    assert line == "KeyboardInterrupt"
    assert waited < LIMIT_SECONDS


# Loading and saving a large forest (a second or more each, unless stopped) and its node table:
# a SIGINT soon after the call starts raises KeyboardInterrupt well before the call would end,
# no pool is left started, and the same call on a small model then works exactly. After
# "KeyboardInterrupt" the child prints the count of threads the call left behind.
LOAD_CHILD = DEFAULT_CTRL_C + textwrap.dedent(
    """
    import os
    import sys
    import wendlemoor

    case, folder = sys.argv[1], sys.argv[2]

    def read(name, mode="r"):
        with open(os.path.join(folder, name), mode) as f:
            return f.read()

    def calls(text, blob):
        # What the call needs is made before it.
        if case == "deserialize":
            return lambda: wendlemoor.Model.deserialize(text)
        if case == "deserialize_compiled":
            return lambda: wendlemoor.OptimizedModel.deserialize_compiled(blob, physical_cores=2)
        model = wendlemoor.Model.deserialize(text)
        if case == "serialize_compiled":
            return model.optimize_inference(physical_cores=2).serialize_compiled
        if case == "to_ir_json":
            return lambda: model.to_ir_json(pretty=True)
        return getattr(model, case)

    call = calls(read("large.json"), read("large.wmca", "rb"))
    threads = lambda: len(os.listdir("/proc/self/task"))
    before = threads()
    print("ready", flush=True)
    try:
        call()
        print("finished", flush=True)
        sys.exit(0)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    left = threads() - before
    small_text, small_blob = read("small.json"), read("small.wmca", "rb")
    result = calls(small_text, small_blob)()
    if case == "deserialize":
        assert result.serialize() == small_text
    elif case == "serialize":
        assert result == small_text
    elif case == "deserialize_compiled":
        assert result.serialize_compiled() == small_blob
    elif case == "serialize_compiled":
        assert result == small_blob
    else:
        assert len(result) > 0
    print(left, flush=True)
    """
)


@pytest.fixture(scope="module")
def saved_forests(tmp_path_factory):
    folder = tmp_path_factory.mktemp("forests")
    x, y, rng = forest_data()
    for name, model in [
        ("large", wendlemoor.train(x, y, algorithm="rf", n_trees=300, max_depth=12, canaries=0)),
        ("small", wendlemoor.train(x[:200], y[:200], algorithm="rf", n_trees=3, max_depth=3)),
    ]:
        (folder / f"{name}.json").write_text(model.serialize())
        (folder / f"{name}.wmca").write_bytes(model.optimize_inference(physical_cores=2).serialize_compiled())
    return folder


@pytest.mark.parametrize(
    "case", ["deserialize", "serialize", "to_ir_json", "to_dataframe", "serialize_compiled", "deserialize_compiled"]
)
def test_ctrl_c_stops_loads_and_saves_between_trees(case, saved_forests):
    line, waited, rest = run_until_ready_then_interrupt(LOAD_CHILD, [case, str(saved_forests)], delay=0.1)
    assert line == "KeyboardInterrupt"
    # Unstopped, each call would run on for a second or more after the signal.
    assert waited < LIMIT_SECONDS / 4
    assert rest.split() == ["0"]


# The main thread predicts on an optimized model that 7 other threads keep busy, all on one CPU
# or three (the last ones this process may use), so the model's threads are never enough for
# every caller. Uninterrupted, the main call runs for several seconds there. Each trial's SIGINT comes from a timer
# thread of the child; the child prints the seconds until KeyboardInterrupt for each.
SHARED_CHILD = DEFAULT_CTRL_C + textwrap.dedent(
    """
    import os
    import signal
    import sys
    import threading
    import time

    os.sched_setaffinity(0, {int(cpu) for cpu in sys.argv[1].split(",")})

    import numpy as np
    import wendlemoor

    x = np.random.default_rng(0).normal(size=(20000, 8))
    y = (x[:, 0] > 0).astype(np.int64)
    model = wendlemoor.train(x, y, algorithm="rf", n_trees=200, max_depth=10).optimize_inference()
    expected = model.predict(x[:300])
    big, mid = np.tile(x, (100, 1)), np.tile(x, (5, 1))

    def busy():
        while True:
            model.predict(mid)

    for _ in range(7):
        threading.Thread(target=busy, daemon=True).start()
    time.sleep(0.5)
    waited = []
    for _ in range(3):
        sent = []
        def fire():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.3, fire).start()
        try:
            model.predict(big)
            waited.append("finished")
        except KeyboardInterrupt:
            waited.append(f"{time.monotonic() - sent[0]:.3f}")
    assert np.array_equal(model.predict(x[:300]), expected)
    print(" ".join(waited), flush=True)
    os._exit(0)  # the busy threads are left inside the module
    """
)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="CPU affinity masks")
@pytest.mark.parametrize("cpus", [1, 3])
def test_ctrl_c_reaches_a_caller_sharing_the_model_with_busier_threads(cpus):
    mask = last_cpus(cpus)
    env = module_env()
    child = subprocess.run([sys.executable, "-c", SHARED_CHILD, mask], capture_output=True, text=True,
                           env=env, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    waited = child.stdout.split()
    assert len(waited) == 3 and "finished" not in waited, waited
    assert max(map(float, waited)) < LIMIT_SECONDS, waited
    assert child.stderr == ""

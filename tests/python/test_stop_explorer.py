"""A few seeds of the stop explorer (stop_explorer.py): a public call of about a second of CPU,
stopped at drawn moments of its CPU time by a SIGPROF handler that raises KeyboardInterrupt, does
nothing or changes the call's list or dict. Each case runs in a fresh interpreter pinned to one
CPU: KeyboardInterrupt within 0.25 s of CPU, the same bits when nothing was done, no crash when
the input changed, and the same bits from the next call. `make explore` runs many more."""

import concurrent.futures
import os
import signal
from pathlib import Path

import pytest

import wendlemoor
from child_env import OTHER_INTERPRETER, SANITIZED, timed_under_the_main_interpreter
from explorer_runner import each_on_a_cpu
from stop_explorer import run_seed
from stop_plans import make_plan, models_of, write_models

pytestmark = [
    pytest.mark.skipif(not (hasattr(os, "sched_setaffinity") and hasattr(signal, "setitimer")),
                       reason="CPU affinity masks, interval timers"),
    # Its sizes are drawn for calls of a second or so: a sanitized build would take minutes.
    pytest.mark.skipif(SANITIZED, reason="sizes drawn for the optimized build"),
]

# Seeds of varied calls, inputs and handlers, each of about a second of CPU
# (stop_explorer.py --plan SEED says all a seed tries).
SEEDS = {
    4: "train gbm regression (root histograms) from uint16 NumPy",
    13: "train dt on 2,000,000 rows of 100 text classes (the label sort of more than 64)",
    545: "train dt with absolute error (median split search) from polars",
    6138: "train dt on 2,000,000 text labels whose list a handler empties as they are read",
    99: "Table from a list of rows a handler changes",
    41: "Table from a COO matrix not in row order",
    42: "OptimizedModel.predict of int16 NumPy (widened)",
    53: "OptimizedModel.predict of a dict of NumPy columns",
    84: "OptimizedModel.predict of a dict of lists a handler changes",
    26: "Model.predict of a list of rows a handler changes",
    37: "Model.predict of a polars frame",
    30054: "Model.deserialize of one tree of 340,000 nodes (its reader and import ask inside the tree)",
}

# The seed another interpreter's suite runs too (see child_env.py).
KEPT = ("84",)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every seed's outcome, a few cases at once, each on a CPU of its own."""
    seeds = [seed for seed in SEEDS if not OTHER_INTERPRETER or str(seed) in KEPT]
    folder = tmp_path_factory.mktemp("stop-explorer-models")
    write_models(folder, [name for seed in seeds for name in models_of(make_plan(seed))])
    module_dir = str(Path(wendlemoor.__file__).resolve().parent)
    run, jobs = each_on_a_cpu(lambda seed, cpu: run_seed(seed, folder, module_dir, cpu), 4)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        return dict(zip(seeds, pool.map(run, seeds)))


@pytest.mark.parametrize("seed", list(SEEDS))
def test_a_stopped_call_lands_soon_and_leaves_the_next_one_exact(seed, outcomes):
    timed_under_the_main_interpreter(str(seed), KEPT)
    why, report, _ = outcomes[seed]
    assert why is None, report

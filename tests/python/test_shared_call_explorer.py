"""A few seeds of the shared-call explorer (shared_call_explorer.py): a SIGALRM handler that, at
random moments of the main thread's call (on a shared OptimizedModel, or one that takes no turn:
Model.predict, an OptimizedModel of physical_cores=1, calls of one chunk), runs a random sequence
of nested calls, calls whose own check runs, joined predicting threads, sleeps, forks and
interrupts, beside busy threads, under 1, 2 or 3 CPUs. Each case runs in a fresh interpreter with
a deadline; `make explore` runs many more."""

import os
import signal
import sys
from pathlib import Path

import pytest

import wendlemoor
from shared_call_explorer import run_seed, write_models

pytestmark = pytest.mark.skipif(
    not (hasattr(os, "fork") and hasattr(os, "sched_setaffinity") and hasattr(signal, "setitimer")),
    reason="forks, CPU affinity masks, interval timers",
)

# A few seconds each, and `make test` runs the suite under several interpreters: one seed kept for
# what it composes, and one more, another under each interpreter (3.11 runs seed 1, 3.12 seed 2).
# Seed 91: on one CPU with no busy thread, a handler whose Model.predict runs its own check and
# which then joins a thread predicting past its first 20 ms (that hung the main thread's call for
# good when the inner check took back the turn the handler's check had lent).
# Seed 440: the same a check deeper, under a Model.predict that holds no turn: the first handler's
# OptimizedModel call takes one, and the handler run from its check calls Model.predict, whose own
# check runs, and then joins a thread predicting on that model.
SEEDS = [91, 440, sys.version_info.minor - 10]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("explorer-models")
    write_models(folder)
    return folder


@pytest.mark.parametrize("seed", SEEDS)
def test_a_random_handler_inside_a_shared_call_never_hangs_or_changes_a_result(seed, models):
    why, report, _ = run_seed(seed, models, str(Path(wendlemoor.__file__).resolve().parent))
    assert why is None, report

"""The environment of a child interpreter that must import the module under test: the parent's,
with the module's own directory on PYTHONPATH."""
import os
from pathlib import Path

import pytest

import wendlemoor


def module_env():
    return dict(os.environ, PYTHONPATH=str(Path(wendlemoor.__file__).resolve().parent))


def last_cpus(count):
    """The last `count` CPUs this process may use, as a taskset-style list ("5,6,7"); skips the
    test when it may use fewer. The last ones, since CPU 0 need not be in a container's set."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < count:
        pytest.skip(f"the test process may use only {len(allowed)} CPU(s), {count} needed")
    return ",".join(map(str, allowed[-count:]))

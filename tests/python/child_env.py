"""The environment of a child interpreter that must import the module under test: the parent's,
with the module's own directory on PYTHONPATH; the CPUs a child may be pinned to; and whether the
module under test is a sanitized build."""
import os
from pathlib import Path

import pytest

import wendlemoor

# Whether the module is a sanitized debug build (make test-sanitize preloads the sanitizer's
# runtime into the interpreter, which is not built with it): it runs 13 to 19 times slower, so
# a test that bounds the time of work gives it more.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def module_env():
    return dict(os.environ, PYTHONPATH=str(Path(wendlemoor.__file__).resolve().parent))


def last_cpus(count):
    """The last `count` CPUs this process may use, as a taskset-style list ("5,6,7"); skips the
    test when it may use fewer. The last ones, since CPU 0 need not be in a container's set."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < count:
        pytest.skip(f"the test process may use only {len(allowed)} CPU(s), {count} needed")
    return ",".join(map(str, allowed[-count:]))

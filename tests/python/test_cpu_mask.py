"""A process allowed fewer CPUs than the machine has (taskset, a container's CPU set, a batch
scheduler's allocation) while its pools are sized by the physical cores: every call that builds
a pool stays silent on stderr, and every model, prediction and artifact is the one an
unrestricted process makes. The mask is set in a fresh interpreter before the module is
imported, so the thread library first starts under it."""

import functools
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import wendlemoor
from child_env import last_cpus, module_env

pytestmark = pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="CPU affinity masks")

# argv: the allowed CPUs ("all" keeps the parent's mask) and physical_cores ("default" or a count).
# Prints one digest of everything made; the parent compares it with an unrestricted child's.
CHILD = textwrap.dedent(
    """
    import hashlib
    import os
    import sys

    mask, cores = sys.argv[1], sys.argv[2]
    if mask != "all":
        os.sched_setaffinity(0, {int(cpu) for cpu in mask.split(",")})

    import numpy as np
    import wendlemoor

    kw = {} if cores == "default" else {"physical_cores": int(cores)}
    rng = np.random.default_rng(3)
    x = rng.normal(size=(3000, 6))
    labels = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    values = x[:, 0] * 2.0 - x[:, 3] + 0.1 * rng.normal(size=len(x))
    # Past two row stretches, so predictions and input binning also split their rows on a pool.
    big = np.tile(x, (24, 1))
    digest = hashlib.sha256()

    def keep(*arrays):
        for array in arrays:
            digest.update(np.ascontiguousarray(array).tobytes())

    table = wendlemoor.Table(x, labels)
    models = [
        wendlemoor.train(x, labels, algorithm="dt", tree_type="c45", **kw),
        wendlemoor.train(x, values, algorithm="dt", tree_type="oblivious", **kw),
        wendlemoor.train(table, algorithm="rf", n_trees=12, compute_oob=True, seed=2, **kw),
        wendlemoor.train(x, values, algorithm="rf", tree_type="randomized", n_trees=8, **kw),
        wendlemoor.train(x, labels, algorithm="gbm", n_trees=15, canaries=0, **kw),
        wendlemoor.train(x, values, algorithm="gbm", tree_type="oblivious", n_trees=15, **kw),
    ]
    for model in models:
        digest.update(model.serialize().encode())
        keep(model.predict(big))
        optimized = model.optimize_inference(**kw)
        keep(optimized.predict(big))
        data = optimized.serialize_compiled()
        digest.update(data)
        loaded = wendlemoor.OptimizedModel.deserialize_compiled(data, **kw)
        keep(loaded.predict(big))
        if model.task == "classification":
            keep(model.predict_proba(x), loaded.predict_proba(big))
    print(digest.hexdigest())
    """
)


@functools.cache
def module_physical_cores():
    """The physical core count the module itself sizes its pools by, from its refusal of zero."""
    x = np.zeros((2, 1))
    with pytest.raises(ValueError, match="available physical core count is") as refused:
        wendlemoor.train(x, np.array([0, 1]), physical_cores=0)
    return int(re.search(r"available physical core count is (\d+)", str(refused.value)).group(1))


def run_child(mask, cores):
    env = module_env()
    child = subprocess.run([sys.executable, "-c", CHILD, mask, cores], capture_output=True, text=True,
                           env=env, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    return child.stdout.strip(), child.stderr


@functools.cache
def unrestricted_digest(cores):
    digest, stderr = run_child("all", cores)
    assert stderr == "", f"unrestricted, physical_cores={cores}: {stderr}"
    assert re.fullmatch(r"[0-9a-f]{64}", digest)
    return digest


@pytest.mark.parametrize(
    ("cpus", "cores"),
    [(1, "default"), (1, "2"), (2, "default")],
    ids=["one CPU, default cores", "one CPU, two cores asked", "two CPUs, default cores"],
)
def test_fewer_cpus_allowed_than_cores_stay_silent_and_identical(cpus, cores):
    if module_physical_cores() < 2:
        pytest.skip("one physical core: no pool is ever built")
    mask = last_cpus(cpus)
    digest, stderr = run_child(mask, cores)
    assert stderr == ""
    assert digest == unrestricted_digest(cores)

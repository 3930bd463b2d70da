import os
import resource

import numpy as np
import pytest

# child_env.assert_stops_landed fails as a test's own asserts do, showing the values compared.
pytest.register_assert_rewrite("child_env")


# The suites that .ci/other_pythons runs under the interpreters other than the main one (as
# child_env.OTHER_INTERPRETER, read here without importing the module).
OTHER_INTERPRETER = os.environ.get("WENDLEMOOR_OTHER_INTERPRETER") == "1"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "main_interpreter: runs only in the main interpreter's suite (the C++ work it "
        "checks is the same under every interpreter, and it calls the binding as other tests do)")


# A test marked main_interpreter puts its time into the C++ code (training, large inputs, many
# documents), which no interpreter changes; the binding calls it makes are made by the tests the
# other suites run, and the main suite still runs it.
def pytest_collection_modifyitems(config, items):
    if not OTHER_INTERPRETER:
        return
    skip = pytest.mark.skip(reason="the same C++ work under every interpreter: "
                            "run by the main interpreter's suite")
    for item in items:
        if item.get_closest_marker("main_interpreter"):
            item.add_marker(skip)


class FakeSparse:
    """The smallest object the module takes for a sparse 0/1 matrix: shape, data, getnnz and
    nonzero, as scipy.sparse matrices have them."""

    def __init__(self, shape, rows, cols, data=None):
        self.shape = shape
        self._rows = rows
        self._cols = cols
        self.data = [1.0] * len(rows) if data is None else data

    def getnnz(self):
        return len(self.data)

    def nonzero(self):
        return (self._rows, self._cols)


@pytest.fixture
def fake_sparse():
    return FakeSparse


@pytest.fixture
def xy():
    """Four rows, three numeric features, integer class targets."""
    x = np.array([[0.5, 1.0, 3.0], [1.5, 0.0, 2.0], [2.5, 1.0, 1.0], [3.5, 0.0, 0.0]])
    y = np.array([0, 1, 1, 0])
    return x, y


@pytest.fixture
def address_space_limit():
    """Caps the address space a few GiB above the current use while the test runs, so that a
    size check that fails would surface as MemoryError instead of exhausting the machine."""
    with open("/proc/self/status") as status:
        used_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = used_kib * 1024 + 4 * 2**30
    if hard != resource.RLIM_INFINITY:
        cap = min(cap, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

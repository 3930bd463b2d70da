"""The environment of a child interpreter that must import the module under test: the parent's,
with the module's own directory on PYTHONPATH."""
import os
from pathlib import Path

import wendlemoor


def module_env():
    return dict(os.environ, PYTHONPATH=str(Path(wendlemoor.__file__).resolve().parent))

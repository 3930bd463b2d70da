"""Benchmark data: a synthetic classification/regression set cached as .npy, and bundled real sets.

The synthetic set is generated once per (rows, seed) and cached in the temp directory so that every
measurement subprocess loads identical bytes without paying for generation.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

import numpy as np

N_FEATURES = 28
# Columns that hold 0/1 values only (the rest are continuous).
BINARY_COLUMNS = (5, 11, 17, 23)
DATA_VERSION = 1


def test_rows_for(rows: int) -> int:
    """Held-out rows: a fifth of the training rows, at most 200,000."""
    return max(1000, min(200_000, rows // 5))


def cache_dir(rows: int, seed: int) -> Path:
    base = Path(os.environ.get("WENDLEMOOR_BENCH_CACHE", tempfile.gettempdir()))
    return base / f"wendlemoor-bench-v{DATA_VERSION}-r{rows}-s{seed}"


def _signal(x: np.ndarray) -> np.ndarray:
    """Nonlinear response: interactions, thresholds, periodic terms and binary switches."""
    b5, b11, b17, b23 = (x[:, c] for c in BINARY_COLUMNS)
    f = (
        np.sin(2.0 * x[:, 0])
        + 0.8 * x[:, 1] * x[:, 2]
        + 0.6 * np.abs(x[:, 3])
        - 0.4 * x[:, 4] ** 2
        + 0.9 * b5 * x[:, 6]
        + 0.5 * b11
        - 0.7 * b17 * b23
        + 0.6 * np.tanh(x[:, 7] * x[:, 8])
        + 0.5 * (x[:, 9] > 0.5)
        + 0.3 * np.cos(3.0 * x[:, 10]) * (x[:, 12] > 0)
        + 0.2 * x[:, 13]
        + 0.4 * np.log1p(x[:, 14])
        - 0.3 * (x[:, 15] > x[:, 16])
    )
    return f


def _generate(total: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = np.empty((total, N_FEATURES), dtype=np.float64)
    for c in range(N_FEATURES):
        if c in BINARY_COLUMNS:
            x[:, c] = (rng.random(total) < 0.3 + 0.1 * (c % 3)).astype(np.float64)
        elif c == 14:
            x[:, c] = rng.lognormal(0.0, 0.75, total)
        elif c % 4 == 1:
            x[:, c] = rng.uniform(-2.0, 2.0, total)
        else:
            x[:, c] = rng.standard_normal(total)
    f = _signal(x)
    f -= f.mean()
    logit = 1.5 * f
    y_cls = (rng.random(total) < 1.0 / (1.0 + np.exp(-logit))).astype(np.int64)
    y_reg = f + rng.normal(0.0, 0.5, total)
    return np.ascontiguousarray(x), y_cls, y_reg


def ensure(rows: int, seed: int) -> Path:
    """Generate (once) and return the directory holding the cached arrays."""
    d = cache_dir(rows, seed)
    done = d / "complete"
    if done.exists():
        return d
    d.mkdir(parents=True, exist_ok=True)
    n_test = test_rows_for(rows)
    x, y_cls, y_reg = _generate(rows + n_test, seed)
    arrays = {
        "x_train": x[:rows],
        "x_test": x[rows:],
        "y_cls_train": y_cls[:rows],
        "y_cls_test": y_cls[rows:],
        "y_reg_train": y_reg[:rows],
        "y_reg_test": y_reg[rows:],
    }
    for name, a in arrays.items():
        tmp = d / f"{name}.tmp.npy"
        np.save(tmp, np.ascontiguousarray(a))
        tmp.replace(d / f"{name}.npy")
    done.write_text("ok\n")
    return d


def load(d: Path, *names: str) -> list[np.ndarray]:
    return [np.load(Path(d) / f"{n}.npy") for n in names]


def real_classification():
    """Breast cancer (569 x 30, binary), bundled with scikit-learn: no download."""
    from sklearn.datasets import load_breast_cancer

    b = load_breast_cancer()
    return "breast_cancer", np.ascontiguousarray(b.data, dtype=np.float64), b.target.astype(np.int64)


def real_regression():
    """Diabetes (442 x 10, regression), bundled with scikit-learn: no download."""
    from sklearn.datasets import load_diabetes

    d = load_diabetes()
    return "diabetes", np.ascontiguousarray(d.data, dtype=np.float64), d.target.astype(np.float64)


def split(x: np.ndarray, y: np.ndarray, seed: int = 7, test_fraction: float = 0.3):
    """Fixed shuffled split; stratification does not matter for the figures we quote."""
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(y))
    n_test = int(round(len(y) * test_fraction))
    te, tr = order[:n_test], order[n_test:]
    return x[tr], y[tr], x[te], y[te]

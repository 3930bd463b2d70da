"""Benchmark data: a synthetic classification/regression set cached as .npy, and bundled real sets.

The synthetic set is generated once per (rows, seed) and cached in the temp directory so that every
measurement subprocess loads identical bytes without paying for generation.
"""

from __future__ import annotations

import math
import os
import tempfile
from pathlib import Path

import numpy as np

N_FEATURES = 28
# Columns that hold 0/1 values only (the rest are continuous).
BINARY_COLUMNS = (5, 11, 17, 23)
# Part of the cache's key: a change of the arrays takes a new version, so that no cached arrays
# of an older generator are read in their place. Version 1 drew with NumPy's transcendental
# functions, whose last bits follow the CPU's SIMD level.
DATA_VERSION = 2

# Every array is made from the generator's uniform doubles (53 random bits times 2**-53) by
# exactly rounded IEEE operations alone (+, -, *, /, sqrt, abs, floor, comparisons), each a
# ufunc of its own in a fixed order, and math.fsum: the same bits on every machine and at every
# SIMD level NumPy dispatches. No sin, exp, log or tanh, neither NumPy's (vectorised, their last
# bits differ between SIMD levels) nor the C library's (which NumPy's normal and lognormal draws
# call on some paths).


def test_rows_for(rows: int) -> int:
    """Held-out rows: a fifth of the training rows, at most 200,000."""
    return max(1000, min(200_000, rows // 5))


def cache_dir(rows: int, seed: int) -> Path:
    base = Path(os.environ.get("WENDLEMOOR_BENCH_CACHE", tempfile.gettempdir()))
    return base / f"wendlemoor-bench-v{DATA_VERSION}-r{rows}-s{seed}"


def _normal(rng: np.random.Generator, total: int) -> np.ndarray:
    """Near-normal draws of mean 0 and variance 1: the sum of 12 uniforms less 6 (within +-6)."""
    z = rng.random(total)
    for _ in range(11):
        z += rng.random(total)
    z -= 6.0
    return z


def _exp(a: np.ndarray) -> np.ndarray:
    """exp(a) as (1 + a / 1024) ** 1024, by ten squarings: within 1% for |a| <= 4.5."""
    e = 1.0 + a / 1024.0
    for _ in range(10):
        e *= e
    return e


def _wave(t: np.ndarray) -> np.ndarray:
    """sin(t) within 0.001: the phase r in [-0.5, 0.5) turns, a parabola through the quarter turns,
    and a correction of its shape."""
    s = t / (2.0 * math.pi)
    r = s - np.floor(s + 0.5)
    y = 16.0 * r * (0.5 - np.abs(r))
    return y + 0.225 * (y * np.abs(y) - y)


def _squash(z: np.ndarray) -> np.ndarray:
    """An odd sigmoid from -1 to 1 of slope 1 at 0, as tanh: z / sqrt(1 + z^2)."""
    return z / np.sqrt(1.0 + z * z)


def _log1p(x: np.ndarray) -> np.ndarray:
    """log(1 + x) for x >= 0 as 2 atanh(u), u = x / (2 + x), to the term u^7 / 7: within 0.01
    below x = 4, 0.33 at x = 20."""
    u = x / (2.0 + x)
    u2 = u * u
    return 2.0 * u * (1.0 + u2 * (1.0 / 3.0 + u2 * (1.0 / 5.0 + u2 / 7.0)))


def _signal(x: np.ndarray) -> np.ndarray:
    """Nonlinear response: interactions, thresholds, periodic terms and binary switches."""
    b5, b11, b17, b23 = (x[:, c] for c in BINARY_COLUMNS)
    f = (
        _wave(2.0 * x[:, 0])
        + 0.8 * x[:, 1] * x[:, 2]
        + 0.6 * np.abs(x[:, 3])
        - 0.4 * (x[:, 4] * x[:, 4])
        + 0.9 * b5 * x[:, 6]
        + 0.5 * b11
        - 0.7 * b17 * b23
        + 0.6 * _squash(x[:, 7] * x[:, 8])
        + 0.5 * (x[:, 9] > 0.5)
        + 0.3 * _wave(3.0 * x[:, 10] + 0.5 * math.pi) * (x[:, 12] > 0)
        + 0.2 * x[:, 13]
        + 0.4 * _log1p(x[:, 14])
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
            x[:, c] = _exp(0.75 * _normal(rng, total))  # about lognormal(0, 0.75)
        elif c % 4 == 1:
            x[:, c] = 4.0 * rng.random(total) - 2.0  # uniform on [-2, 2)
        else:
            x[:, c] = _normal(rng, total)
    f = _signal(x)
    f -= math.fsum(f) / total
    # The class is drawn from an algebraic sigmoid of the signal, of the slope at 0 that the
    # logistic of 1.5 f has.
    p = 0.5 + 0.5 * _squash(0.75 * f)
    y_cls = (rng.random(total) < p).astype(np.int64)
    y_reg = f + 0.5 * _normal(rng, total)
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

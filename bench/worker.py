"""Measurement worker: one long-lived process per library family, one forked child per measurement.

The orchestrator (run.py) starts `worker.py FAMILY`, which imports that family's library and then
reads one JSON request per line on stdin and answers one JSON line. The worker itself never trains
or predicts: every request is carried out in a child forked for it, so each measurement starts from
the same clean process (no warm caches, no memory retained by an earlier run, no OpenMP or TBB pool
crossing a fork), while the import and the data load are paid once. The child's peak memory is the
rise of its peak resident set over its resident set at the start of the measurement (the peak is
reset through /proc/self/clear_refs first).
"""

from __future__ import annotations

import gc
import json
import os
import resource
import select
import signal
import sys
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402

import suite  # noqa: E402

ARRAY_NAMES = ("x_train", "x_test", "y_cls_train", "y_cls_test", "y_reg_train", "y_reg_test")


def _status_kb(field: str) -> int | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _release_free_memory() -> None:
    """Hand freed heap pages back to the kernel, so that a measurement following an earlier one in
    the same process (predictions after training) shows its own allocations in the resident set."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class MeasureMemory:
    """Peak resident-set rise (MB) over the block; None when the kernel exposes no figures."""

    def __init__(self):
        self.peak_mb = None
        self.exact = True

    def __enter__(self):
        gc.collect()
        _release_free_memory()
        self.exact = _reset_peak()
        self.base = _status_kb("VmRSS")
        return self

    def __exit__(self, *exc):
        hwm = _status_kb("VmHWM")
        if hwm is None:
            hwm = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        if self.base is not None and hwm is not None:
            self.peak_mb = max(0.0, (hwm - self.base) / 1024.0)
        return False


class Arrays:
    """Loaded once in the worker; children share the pages copy-on-write and only read them."""

    def __init__(self):
        self.dirs: dict[str, dict[str, np.ndarray]] = {}

    def preload(self, data_dir: str | None):
        if data_dir and data_dir not in self.dirs:
            self.dirs[data_dir] = {n: np.load(Path(data_dir) / f"{n}.npy") for n in ARRAY_NAMES}

    def getter(self, data_dir: str | None):
        def get(name: str) -> np.ndarray:
            if not data_dir:
                raise KeyError(name)
            return self.dirs[data_dir][name]

        return get


def import_family(family: str) -> str | None:
    """Import the family's library in the worker; return an error text when it cannot be."""
    try:
        if family == "wendlemoor":
            import wendlemoor  # noqa: F401
        elif family == "lightgbm":
            import lightgbm  # noqa: F401
        elif family == "xgboost":
            import xgboost  # noqa: F401
        elif family == "sklearn":
            import sklearn.ensemble  # noqa: F401
            import sklearn.tree  # noqa: F401
            import threadpoolctl  # noqa: F401
        import sklearn.metrics  # noqa: F401  (quality figures)
    except Exception as exc:  # reported per request as "missing"
        return f"{type(exc).__name__}: {exc}"
    return None


def measure_train(req: dict, arrays: Arrays) -> dict:
    """One timed run of a training-style job (runs in the child)."""
    w = suite.WORKLOADS[req["workload"]]
    system = next(s for s in w.systems if s.key == req["system"])
    ctx = suite.Ctx(
        threads=req["threads"],
        physical=req["physical"],
        arrays=arrays.getter(req.get("data_dir")),
        quality=req.get("quality", False),
    )
    try:
        job = system.fn(ctx)
    except Exception as exc:
        status, msg = suite.classify_exception(exc)
        return {"status": status, "message": msg}
    result = None
    try:
        with MeasureMemory() as mem:
            t0 = time.perf_counter()
            result = job.run()
            elapsed = time.perf_counter() - t0
    except Exception as exc:
        status, msg = suite.classify_exception(exc)
        return {"status": status, "message": msg}
    rec = {
        "status": "ok",
        "time": elapsed * job.time_scale,
        "raw_time": elapsed,
        "peak_mb": mem.peak_mb,
        "memory_exact": mem.exact,
        "note": job.note,
    }
    if job.trees:
        rec["trees"] = job.trees
    if ctx.quality and job.quality is not None:
        try:
            rec["quality"] = job.quality(result)
        except Exception as exc:
            rec["quality"] = {"quality_note": suite.classify_exception(exc)[1]}
    follow = req.get("then_predict")
    if follow:
        # The prediction workload's model is the one just trained: time its predictions here.
        pw = suite.WORKLOADS[follow["workload"]]
        family = next(s for s in pw.systems if s.key == req["system"]).fn
        pctx = suite.Ctx(threads=req["physical"], physical=req["physical"], arrays=ctx.arrays, reps=follow["reps"])
        try:
            rec["predict_records"] = family.measure(result, pctx, follow["threads_list"], MeasureMemory)
        except Exception as exc:
            rec["predict_records"] = [suite.fail_record(label, t, exc) for label, t in family.labels(follow["threads_list"])]
    return rec


def measure_records(req: dict, arrays: Arrays) -> dict:
    """A prediction or quality family: the system trains once and returns finished records."""
    w = suite.WORKLOADS[req["workload"]]
    system = next(s for s in w.systems if s.key == req["system"])
    ctx = suite.Ctx(
        threads=req["physical"],
        physical=req["physical"],
        arrays=arrays.getter(req.get("data_dir")),
        reps=req.get("reps", 3),
    )
    try:
        records = system.fn(ctx, req["threads_list"], MeasureMemory)
    except Exception as exc:
        status, msg = suite.classify_exception(exc)
        return {"status": status, "message": msg}
    return {"status": "ok", "records": records}


def run_in_child(fn, req: dict, arrays: Arrays) -> dict:
    """Fork; the child runs fn and sends its JSON answer through a pipe; enforce the timeout."""
    timeout = float(req.get("timeout", 600))
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        os.close(r)
        code = 0
        try:
            out = fn(req, arrays)
        except BaseException as exc:  # anything escaping the measurement is an error record
            out = {"status": "error", "message": f"{type(exc).__name__}: {exc}", "trace": traceback.format_exc()}
            code = 1
        data = json.dumps(out, default=float).encode()
        view = memoryview(data)
        while view:
            n = os.write(w, view)
            view = view[n:]
        os.close(w)
        os._exit(code)
    os.close(w)
    chunks, deadline, timed_out = [], time.monotonic() + timeout, False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            break
        ready, _, _ = select.select([r], [], [], min(left, 1.0))
        if ready:
            chunk = os.read(r, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    os.close(r)
    if timed_out:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    if timed_out:
        return {"status": "timeout", "message": f"no result within {timeout:.0f} s"}
    if os.WIFSIGNALED(status):
        return {"status": "error", "message": f"measurement process killed by signal {os.WTERMSIG(status)}"}
    try:
        return json.loads(b"".join(chunks))
    except ValueError:
        return {"status": "error", "message": f"measurement process exited with {os.WEXITSTATUS(status)} and no result"}


def main() -> None:
    family = sys.argv[1]
    # Libraries print to stdout; keep the real stdout for the protocol and send fd 1 to stderr.
    proto = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    import_error = import_family(family)
    proto.write(json.dumps({"ready": True, "family": family, "import_error": import_error}) + "\n")
    arrays = Arrays()
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        if import_error is not None:
            out = {"status": "missing", "message": import_error}
        else:
            try:
                arrays.preload(req.get("data_dir"))
                fn = measure_train if req["op"] == "train" else measure_records
                out = run_in_child(fn, req, arrays)
            except Exception as exc:
                out = {"status": "error", "message": f"{type(exc).__name__}: {exc}"}
        proto.write(json.dumps(out, default=float) + "\n")


if __name__ == "__main__":
    main()

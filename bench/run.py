#!/usr/bin/env python3
"""Benchmark wendlemoor against LightGBM, XGBoost and scikit-learn.

Each workload runs every system in turn, at one thread and at all physical cores, with several
repetitions of which the median is quoted. Results go to stdout and to bench/results/latest.md
(Markdown), latest.json and latest.png (bar chart of the time ratios). See bench/README.md.
"""

from __future__ import annotations

import argparse
import datetime as dt
import glob
import json
import os
import platform
import shlex
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import data  # noqa: E402
import suite  # noqa: E402

FAMILIES = ("wendlemoor", "lightgbm", "xgboost", "sklearn")
SUMMARY_COLUMNS = ("wendlemoor (canaries=2)", "LightGBM", "XGBoost", "scikit-learn")


# ----------------------------------------------------------------------------------------------
# Machine


def physical_core_count() -> int:
    """Distinct (package, core) pairs of the online processors; os.cpu_count() when unreadable."""
    pairs = set()
    for topo in glob.glob("/sys/devices/system/cpu/cpu[0-9]*/topology"):
        try:
            online = Path(topo).parent / "online"
            if online.exists() and online.read_text().strip() == "0":
                continue
            pkg = (Path(topo) / "physical_package_id").read_text().strip()
            core = (Path(topo) / "core_id").read_text().strip()
            pairs.add((pkg, core))
        except OSError:
            continue
    return len(pairs) or (os.cpu_count() or 1)


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def memory_gib() -> str:
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                return f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    except OSError:
        pass
    return "unknown"


def load_average() -> str:
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "unknown"


def build_type(build_dir: Path) -> str:
    """The CMake build type of the module, when it was built in a CMake build directory."""
    try:
        for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                return f", {line.split('=', 1)[1] or 'no'} build"
    except OSError:
        pass
    return ""


def busy_warning(load: str, logical: int) -> str:
    """A warning when other work already occupies a good part of the cores."""
    try:
        one_minute = float(load.split()[0])
    except (ValueError, IndexError):
        return ""
    if one_minute <= logical / 4:
        return ""
    return (
        f"the machine was busy at the start (1-minute load {one_minute:.1f} on {logical} logical cores): multi-threaded "
        "times, OpenMP peers above all, can be many times slower than on a quiet machine"
    )


def versions(env: dict) -> dict:
    out = {"python": platform.python_version()}
    # A package may come from more than one distribution (xgboost also ships as xgboost-cpu).
    names = {"xgboost": ("xgboost", "xgboost-cpu")}
    for dist in ("numpy", "scikit-learn", "lightgbm", "xgboost", "matplotlib", "threadpoolctl"):
        out[dist] = "not installed"
        for name in names.get(dist, (dist,)):
            try:
                out[dist] = metadata.version(name)
                break
            except metadata.PackageNotFoundError:
                continue
    probe = (
        "import wendlemoor, sys; sys.stdout.write(getattr(wendlemoor, '__version__', '') + '|' + wendlemoor.__file__)"
    )
    try:
        r = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, timeout=60)
        if r.returncode == 0:
            ver, path = r.stdout.split("|", 1)
            out["wendlemoor"] = f"{ver or 'dev'} ({path}{build_type(Path(path).parent)})"
        else:
            out["wendlemoor"] = "not importable: " + (r.stderr.strip().splitlines() or ["?"])[-1]
    except Exception as exc:
        out["wendlemoor"] = f"not importable: {exc}"
    try:
        repo = HERE.parent
        rev = subprocess.run(["git", "-C", str(repo), "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(repo), "status", "--porcelain", "--untracked-files=no"], capture_output=True, text=True).stdout.strip()
        out["wendlemoor source"] = f"git {rev}{' + uncommitted changes' if dirty else ''}" if rev else "unknown"
    except OSError:
        out["wendlemoor source"] = "unknown"
    return out


# ----------------------------------------------------------------------------------------------
# Workers


class CpuSample:
    """Machine-wide busy time (/proc/stat) and one process's own CPU time, children included
    (/proc/<pid>/stat): between two samples, the cores other processes kept busy."""

    def __init__(self, pid: int):
        self.pid = pid
        self.total, self.busy = self._machine()
        self.own = self._process(pid)

    @staticmethod
    def _machine() -> tuple[int, int]:
        try:
            fields = [int(v) for v in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
        except (OSError, ValueError):
            return 0, 0
        idle = fields[3] + (fields[4] if len(fields) > 4 else 0)  # idle + iowait
        return sum(fields[:8]), sum(fields[:8]) - idle

    @staticmethod
    def _process(pid: int) -> int:
        try:
            text = Path(f"/proc/{pid}/stat").read_text()
            fields = text[text.rindex(")") + 2:].split()
            return sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
        except (OSError, ValueError):
            return 0

    def others_since(self, start: "CpuSample") -> float | None:
        """Cores kept busy by other processes between `start` and this sample."""
        total = self.total - start.total
        if total <= 0:
            return None
        cores = os.cpu_count() or 1
        other = (self.busy - start.busy) - (self.own - start.own)
        return max(0.0, other / total * cores)


# A measurement during which other processes kept more cores than this busy is repeated.
BUSY_CORES = 1.0


class Worker:
    def __init__(self, family: str, env: dict, log_dir: Path):
        self.family = family
        self.log = open(log_dir / f"worker-{family}.log", "w")
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "worker.py"), family],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.log,
            env=env,
            text=True,
            bufsize=1,
        )
        self.ready = None

    def wait_ready(self):
        if self.ready is None:
            hello = self.proc.stdout.readline()
            self.ready = json.loads(hello) if hello else {"import_error": "worker did not start"}

    def ask(self, req: dict) -> dict:
        self.wait_ready()
        if self.proc.poll() is not None:
            return {"status": "error", "message": f"{self.family} worker exited ({self.proc.returncode}); see {self.log.name}"}
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            return {"status": "error", "message": f"{self.family} worker died; see {self.log.name}"}
        return json.loads(line)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
        self.log.close()


def worker_env(family: str, module_dir: str | None) -> dict:
    env = dict(os.environ)
    if family != "wendlemoor":
        # Machine-specific OpenBLAS overrides are for the project's tests; peers run without them.
        env.pop("OPENBLAS_CORETYPE", None)
        env.pop("OPENBLAS_L2_SIZE", None)
    if module_dir:
        env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


# ----------------------------------------------------------------------------------------------
# Running


def median(values: list[float]) -> float:
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else 0.5 * (s[n // 2 - 1] + s[n // 2])


class Runner:
    def __init__(self, args, threads: list[int], physical: int, data_dir: Path, log_dir: Path):
        self.args = args
        self.threads = threads
        self.physical = physical
        self.data_dir = str(data_dir)
        self.log_dir = log_dir
        self.workers: dict[str, Worker] = {}
        self.start = time.monotonic()
        self.records: list[dict] = []
        # (prediction workload, system key) -> records measured right after the training run.
        self.pending: dict[tuple[str, str], list[dict]] = {}
        self.selected = {w.name for w in args.workloads}
        # Start every needed worker at once: their imports overlap instead of adding up.
        for fam in dict.fromkeys(s.family for w in args.workloads for s in w.systems):
            if fam in args.families:
                self.worker(fam)

    def follow_up(self, w: suite.Workload, system: suite.System, t: int) -> dict | None:
        """Ask the training run to time the predictions of a selected prediction workload too."""
        if t != max(self.threads) and system.threaded:
            return None
        for pw_name, src in suite.PREDICT_FROM.items():
            if src != w.name or pw_name not in self.selected:
                continue
            pw = suite.WORKLOADS[pw_name]
            ps = next((s for s in pw.systems if s.key == system.key), None)
            if ps is not None and isinstance(ps.fn, suite.PredictFamily):
                return {"workload": pw_name, "threads_list": self.threads if ps.threaded else [1], "reps": self.args.reps}
        return None

    def worker(self, family: str) -> Worker:
        if family not in self.workers:
            self.workers[family] = Worker(family, worker_env(family, self.args.module_dir), self.log_dir)
        return self.workers[family]

    def say(self, text: str):
        print(f"[{time.monotonic() - self.start:6.1f}s] {text}", file=sys.stderr, flush=True)

    def new_train_record(self, w: suite.Workload, system: suite.System, t: int) -> dict:
        return {"workload": w.name, "label": system.label, "threads": t, "times": [], "others": [], "busy_times": [], "status": "ok"}

    def measure_train(self, w: suite.Workload, system: suite.System, t: int, rep: int, rec: dict):
        """One repetition into `rec`, with the cores other processes used meanwhile; a busy
        measurement is repeated (up to --busy-retries times) and kept apart when a quiet one follows."""
        worker = self.worker(system.family)
        for attempt in range(self.args.busy_retries + 1):
            req = {
                "op": "train",
                "workload": w.name,
                "system": system.key,
                "threads": t,
                "physical": self.physical,
                "quality": rep == 0 and attempt == 0,
                "data_dir": self.data_dir,
                "timeout": self.args.timeout,
            }
            follow = self.follow_up(w, system, t) if rep == 0 and attempt == 0 else None
            if follow:
                req["then_predict"] = follow
            before = CpuSample(worker.proc.pid)
            out = worker.ask(req)
            others = CpuSample(worker.proc.pid).others_since(before)
            if follow and out.get("predict_records") is not None:
                self.pending[(follow["workload"], system.key)] = out["predict_records"]
            if out.get("status") != "ok":
                rec["status"] = out.get("status", "error")
                rec["message"] = out.get("message", "")
                self.say(f"{w.name:<14} t={t:<2} {system.label:<26} {rec['status']}: {rec['message'][:110]}")
                return
            rec["peak_mb"] = max(rec.get("peak_mb") or 0.0, out.get("peak_mb") or 0.0)
            if out.get("note"):
                rec["note"] = out["note"]
            if "quality" in out:
                rec["quality"] = out["quality"]
            if out.get("memory_exact") is False:
                rec["note"] = (rec.get("note", "") + "; peak memory not reset between runs").strip("; ")
            if "trees" in out:
                rec["trees"] = out["trees"]
            busy = others is not None and others > BUSY_CORES
            load = f"others {others:.1f} cores" if others is not None else "load unknown"
            self.say(f"{w.name:<14} t={t:<2} {system.label:<26} rep {rep + 1}/{self.args.reps} {out['time']:.3f}s ({load}{', busy' if busy else ''})")
            if busy and attempt < self.args.busy_retries:
                rec["busy_times"].append(out["time"])
                continue
            rec["times"].append(out["time"])
            rec["others"].append(others)
            if busy:
                rec["busy"] = True
            return

    def run_train(self, w: suite.Workload, system: suite.System, t: int) -> dict:
        rec = self.new_train_record(w, system, t)
        for rep in range(self.args.reps):
            self.measure_train(w, system, t, rep, rec)
            if rec["status"] != "ok":
                break
        self.finish_train(rec)
        return rec

    @staticmethod
    def finish_train(rec: dict):
        if rec["status"] == "ok" and rec["times"]:
            rec["median"] = median(rec["times"])
            rec["min"] = min(rec["times"])
            if rec.get("trees"):
                rec["per_tree"] = rec["median"] / rec["trees"]

    def run_records(self, w: suite.Workload, system: suite.System) -> list[dict]:
        threads = self.threads if system.threaded else [1]
        done = self.pending.pop((w.name, system.key), None)
        if done is not None:
            return self.collect(w, done, " (model of the training run)")
        req = {
            "op": "records",
            "workload": w.name,
            "system": system.key,
            "threads_list": threads,
            "physical": self.physical,
            "reps": self.args.reps if w.kind in ("predict", "io") else 1,
            "data_dir": self.data_dir if w.kind in ("predict", "io") else None,
            "timeout": self.args.timeout,
        }
        out = self.worker(system.family).ask(req)
        if out.get("status") != "ok":
            self.say(f"{w.name:<14} {system.label:<26} {out.get('status')}: {out.get('message', '')[:110]}")
            return [{"workload": w.name, "label": system.label, "threads": t, "status": out.get("status", "error"), "message": out.get("message", "")} for t in threads]
        return self.collect(w, out["records"])

    def collect(self, w: suite.Workload, records: list[dict], origin: str = "") -> list[dict]:
        recs = []
        for r in records:
            r["workload"] = w.name
            if r.get("status") == "ok" and r.get("times"):
                r["median"] = median(r["times"])
            self.say(
                f"{w.name:<14} t={r['threads']:<2} {r['label']:<26} "
                + (f"{r['median']:.3f}s" if "median" in r else r.get("status", "?") + " " + r.get("message", "")[:100])
                + origin
            )
            recs.append(r)
        return recs

    def run_workload(self, w: suite.Workload):
        systems = [s for s in w.systems if s.family in self.args.families]
        if w.kind == "train":
            # Repetitions interleave the systems (rep 1 of every system, then rep 2, ...), so that
            # a stretch of load elsewhere on the machine does not fall on one system alone.
            measured: dict[tuple[str, int], dict] = {}
            for rep in range(self.args.reps):
                for t in self.threads:
                    for s in systems:
                        if not s.threaded and t != self.threads[0]:
                            continue
                        rec = measured.setdefault((s.key, t), self.new_train_record(w, s, t))
                        if rec["status"] == "ok":
                            self.measure_train(w, s, t, rep, rec)
            for rec in measured.values():
                self.finish_train(rec)
            for t in self.threads:
                for s in systems:
                    if s.threaded:
                        self.records.append(measured[(s.key, t)])
                        continue
                    first = measured[(s.key, self.threads[0])]
                    first["single"] = True
                    self.records.append(first if t == self.threads[0] else dict(first, threads=t, measured_at=first["threads"]))
        else:
            for s in systems:
                for r in self.run_records(w, s):
                    self.records.append(r)
                    # Calling-thread and single-threaded results stand for every thread count.
                    if w.kind == "predict" and r["threads"] == 1 and (not s.threaded or "Model.predict" in r["label"] and "Optimized" not in r["label"]):
                        for t in self.threads[1:]:
                            self.records.append(dict(r, threads=t, measured_at=1))

    def close(self):
        for w in self.workers.values():
            w.close()


# ----------------------------------------------------------------------------------------------
# Reporting


def add_ratios(records: list[dict]):
    for r in records:
        w = suite.WORKLOADS[r["workload"]]
        if w.kind == "real" or "median" not in r:
            continue
        ref_label = r.get("ref_label", w.reference)
        ref = next(
            (x for x in records if x["workload"] == r["workload"] and x["threads"] == r["threads"] and x["label"] == ref_label and "median" in x),
            None,
        )
        if w.kind == "io":
            # Models differ in size between libraries: compare time per tree.
            if ref and ref.get("us_per_tree") and r.get("us_per_tree"):
                r["ratio"] = r["us_per_tree"] / ref["us_per_tree"]
            continue
        if ref and ref["median"] > 0:
            r["ratio"] = r["median"] / ref["median"]


def summary_column(label: str) -> str | None:
    if label.startswith("wendlemoor (canaries=2)"):
        return None if ("Model.predict" in label and "Optimized" not in label) else "wendlemoor (canaries=2)"
    for c in ("LightGBM", "XGBoost", "scikit-learn"):
        if label.startswith(c):
            return c
    return None


def fmt_time(s: float | None) -> str:
    if s is None:
        return ""
    return f"{s:.3f}" if s < 10 else f"{s:.2f}" if s < 100 else f"{s:.1f}"


def fmt_quality(q: dict | None) -> str:
    if not q:
        return ""
    parts = []
    for k, name in (("auc", "AUC"), ("accuracy", "acc"), ("rmse", "RMSE")):
        if k in q:
            parts.append(f"{name} {q[k]:.4f}")
    if q.get("quality_note") and not parts:
        parts.append("n/a")
    return ", ".join(parts)


def status_text(r: dict) -> str:
    text = _status_text(r)
    extra = []
    if r.get("per_tree"):
        extra.append(f"{r['per_tree'] * 1e3:.1f} ms per tree")
    if r.get("busy_times"):
        extra.append(f"{len(r['busy_times'])} busy run(s) repeated")
    return "; ".join(x for x in [text, *extra] if x)


def _status_text(r: dict) -> str:
    if r.get("status") != "ok":
        msg = (r.get("message") or "").replace("|", "/").replace("\n", " ")
        return f"**{r.get('status')}**" + (f": {msg[:140]}" if msg else "")
    notes = []
    if r.get("measured_at") is not None:
        calling = "Model.predict" in r["label"] and "Optimized" not in r["label"]
        notes.append("calling thread only: measured once" if calling else "no thread setting: measured once")
    elif r.get("note"):
        notes.append(r["note"])
    if r.get("optimize_s") is not None:
        notes.append(f"optimize_inference {r['optimize_s']:.3f}s")
    if r.get("agree") is not None:
        notes.append(f"agrees with Model.predict on {100 * r['agree']:.2f}% of rows")
    q = r.get("quality") or {}
    if q.get("quality_note"):
        notes.append("quality: " + q["quality_note"][:100])
    return "; ".join(notes).replace("|", "/")


def summary_table(records, workloads, threads) -> tuple[list[str], list[tuple[str, dict]]]:
    rows = []
    lines = ["| workload | threads | " + " | ".join(SUMMARY_COLUMNS) + " |", "|---|---:|" + "---:|" * len(SUMMARY_COLUMNS)]
    for w in workloads:
        if w.kind in ("real", "io"):
            continue
        for t in threads:
            cells = {}
            for r in records:
                if r["workload"] == w.name and r["threads"] == t:
                    col = summary_column(r["label"])
                    if col and col not in cells:
                        cells[col] = r
            ref_ok = any(r["workload"] == w.name and r["threads"] == t and r["label"] == w.reference and "median" in r for r in records)
            vals = []
            for c in SUMMARY_COLUMNS:
                r = cells.get(c)
                if r is None:
                    vals.append("")
                elif "ratio" in r:
                    vals.append(f"{r['ratio']:.2f}x")
                elif r.get("status") != "ok":
                    vals.append(r.get("status"))
                elif not ref_ok:
                    vals.append("ours missing")
                else:
                    vals.append("")
            rows.append((f"{w.name} @{t}t", {c: cells[c].get("ratio") for c in cells}))
            lines.append(f"| {w.name} | {t} | " + " | ".join(vals) + " |")
    return lines, rows


def detail_table(w: suite.Workload, records: list[dict], reps: int) -> list[str]:
    recs = [r for r in records if r["workload"] == w.name]
    if w.kind == "real":
        lines = ["| dataset | model | system | AUC | accuracy | RMSE | train s | status |", "|---|---|---|---:|---:|---:|---:|---|"]
        for r in sorted(recs, key=lambda r: (r.get("dataset", ""), r.get("model", ""))):
            f = lambda k: f"{r[k]:.4f}" if k in r else ""  # noqa: E731
            t = fmt_time(r["times"][0]) if r.get("times") else ""
            lines.append(f"| {r.get('dataset', '')} | {r.get('model', '')} | {r['label']} | {f('auc')} | {f('accuracy')} | {f('rmse')} | {t} | {status_text(r)} |")
        return lines
    if w.kind == "io":
        lines = ["| operation | system | median s | min-max s | peak MB | trees | bytes | bytes/tree | µs/tree | per-tree time ÷ ours | notes |",
                 "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
        ops = {op: i for i, op in enumerate(suite.IO_REFERENCE)}
        for r in sorted(recs, key=lambda r: (r.get("group", ""), ops.get(r.get("op"), len(ops)), r.get("us_per_tree") or 0.0, r["label"])):
            times = r.get("times") or []
            rng = f"{fmt_time(min(times))}-{fmt_time(max(times))}" if len(times) > 1 else ""
            peak = f"{r['peak_mb']:.0f}" if r.get("peak_mb") is not None and r.get("status") == "ok" else ""
            num = lambda k, f: format(r[k], f) if r.get(k) is not None else ""  # noqa: E731
            ratio = f"{r['ratio']:.2f}x" if "ratio" in r else ""
            lines.append(f"| {r.get('op', '')} | {r['label']} | {fmt_time(r.get('median'))} | {rng} | {peak} | {num('trees', 'd')} | {num('bytes', ',d')} | "
                         f"{num('bytes_per_tree', ',.0f')} | {num('us_per_tree', '.1f')} | {ratio} | {status_text(r)} |")
        return lines
    pred = w.kind == "predict"
    head = f"| threads | system | median s ({reps} runs) | min-max s | peak MB |"
    head += " rows/s | ns/row/tree |" if pred else " quality (held out) | others' load (cores) |"
    head += " time ÷ ours | notes |"
    lines = [head, "|---:|---|---:|---:|---:|" + ("---:|---:|" if pred else "---|---:|") + "---:|---|"]
    for r in sorted(recs, key=lambda r: r["threads"]):
        times = r.get("times") or []
        rng = f"{fmt_time(min(times))}-{fmt_time(max(times))}" if len(times) > 1 else ""
        peak = f"{r['peak_mb']:.0f}" if r.get("peak_mb") is not None and r.get("status") == "ok" else ""
        ratio = f"{r['ratio']:.2f}x" if "ratio" in r else ""
        mid = ""
        if pred:
            rps = f"{r['rows_per_s']:,.0f}" if r.get("rows_per_s") else ""
            ns = f"{r['ns_per_row_tree']:.1f}" if r.get("ns_per_row_tree") else ""
            mid = f" {rps} | {ns} |"
        else:
            others = [o for o in r.get("others") or [] if o is not None]
            load = f"{max(others):.1f}" + (" busy" if r.get("busy") else "") if others else ""
            mid = f" {fmt_quality(r.get('quality'))} | {load} |"
        lines.append(f"| {r['threads']} | {r['label']} | {fmt_time(r.get('median'))} | {rng} | {peak} |{mid} {ratio} | {status_text(r)} |")
    return lines


def draw_chart(rows: list[tuple[str, dict]], path: Path, title: str) -> str:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as exc:
        return f"chart not drawn: {exc}"
    rows = [(name, vals) for name, vals in rows if any(v for v in vals.values())]
    fig_h = max(2.5, 0.45 * max(1, len(rows)) * 1.3 + 1.2)
    fig, ax = plt.subplots(figsize=(10, fig_h))
    if not rows:
        ax.text(0.5, 0.5, "no ratios yet (wendlemoor workloads missing)", ha="center", va="center")
        ax.set_axis_off()
    else:
        cols = [c for c in SUMMARY_COLUMNS if any(v.get(c) for _, v in rows)]
        height = 0.8 / max(1, len(cols))
        colors = {"wendlemoor (canaries=2)": "#7f7f7f", "LightGBM": "#2ca02c", "XGBoost": "#1f77b4", "scikit-learn": "#ff7f0e"}
        for i, c in enumerate(cols):
            ys, xs = [], []
            for j, (_, vals) in enumerate(rows):
                if vals.get(c):
                    ys.append(j + (i - (len(cols) - 1) / 2) * height)
                    xs.append(vals[c])
            ax.barh(ys, xs, height=height, label=c, color=colors.get(c), left=0)
            for y, x in zip(ys, xs):
                ax.text(x, y, f" {x:.2f}", va="center", fontsize=7)
        ax.set_yticks(range(len(rows)))
        ax.set_yticklabels([n for n, _ in rows])
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_xlabel("time ÷ wendlemoor (canaries=0) time, log scale (> 1: wendlemoor faster)")
        ax.legend(loc="best", fontsize=8)
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return ""


def settings_section(workloads) -> list[str]:
    out = ["## Settings", ""]
    for w in workloads:
        out.append(f"**{w.name}** — {w.title}")
        out.append("")
        for s in w.systems:
            out.append(f"- {s.label}: {s.settings}")
        out.append("")
    return out


# ----------------------------------------------------------------------------------------------


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="100,000 rows (under two minutes)")
    p.add_argument("--rows", type=int, help="training rows (default 1,000,000; 100,000 with --quick)")
    p.add_argument("--reps", type=int, default=3, help="repetitions per measurement (median quoted; default 3)")
    p.add_argument("--seed", type=int, default=20261214, help="seed of the synthetic data")
    p.add_argument("--only", help="comma-separated workloads: " + ", ".join(suite.WORKLOADS))
    p.add_argument("--skip", help="comma-separated workloads to leave out")
    p.add_argument("--systems", default=",".join(FAMILIES), help="comma-separated families: " + ", ".join(FAMILIES))
    p.add_argument("--threads", help="comma-separated thread counts (default: 1 and all physical cores)")
    p.add_argument("--busy-retries", type=int, default=2, help="repeats of a measurement during which other processes kept more than one core busy (default 2)")
    p.add_argument("--timeout", type=float, help="seconds allowed per measurement (default 60 quick, 150 full)")
    p.add_argument("--module-dir", help="directory holding the built wendlemoor module (prepended to PYTHONPATH)")
    p.add_argument("--out", default=str(HERE / "results"), help="output directory (default bench/results)")
    p.add_argument("--name", default="latest", help="base name of the output files (default latest)")
    p.add_argument("--list", action="store_true", help="list the workloads and exit")
    args = p.parse_args(argv)
    if args.list:
        for w in suite.WORKLOADS.values():
            print(f"{w.name:<15} {w.title}")
        sys.exit(0)
    args.rows = args.rows or (100_000 if args.quick else 1_000_000)
    args.timeout = args.timeout or (60.0 if args.quick else 150.0)
    args.families = [f.strip() for f in args.systems.split(",") if f.strip()]
    bad = [f for f in args.families if f not in FAMILIES]
    if bad:
        p.error(f"unknown systems: {', '.join(bad)}")
    names = list(suite.WORKLOADS)
    if args.only:
        names = [n.strip() for n in args.only.split(",") if n.strip()]
        bad = [n for n in names if n not in suite.WORKLOADS]
        if bad:
            p.error(f"unknown workloads: {', '.join(bad)} (known: {', '.join(suite.WORKLOADS)})")
    if args.skip:
        names = [n for n in names if n not in {s.strip() for s in args.skip.split(",")}]
    args.workloads = [suite.WORKLOADS[n] for n in names]
    if args.reps < 1:
        p.error("--reps must be at least 1")
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    physical = physical_core_count()
    logical = os.cpu_count() or 1
    threads = sorted({int(t) for t in args.threads.split(",")}) if args.threads else sorted({1, physical})
    out_dir = Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    log_dir = Path(tempfile.mkdtemp(prefix="wendlemoor-bench-logs-"))
    t_start = time.monotonic()
    load_start = load_average()
    busy = busy_warning(load_start, logical)
    if busy:
        print("warning: " + busy, file=sys.stderr)

    needs_data = any(w.kind in ("train", "predict", "io") for w in args.workloads)
    data_dir = data.ensure(args.rows, args.seed) if needs_data else data.cache_dir(args.rows, args.seed)
    print(
        f"wendlemoor bench: {args.rows:,} rows x {data.N_FEATURES} features, {data.test_rows_for(args.rows):,} held out; "
        f"threads {threads}; {args.reps} runs each; physical cores {physical}, logical {logical}; logs in {log_dir}",
        file=sys.stderr,
    )

    runner = Runner(args, threads, physical, data_dir, log_dir)
    try:
        for w in args.workloads:
            runner.run_workload(w)
    finally:
        runner.close()
    records = runner.records
    add_ratios(records)
    elapsed = time.monotonic() - t_start

    vers = versions(worker_env("wendlemoor", args.module_dir))
    when = dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    summary, chart_rows = summary_table(records, args.workloads, threads)
    md = [
        "# wendlemoor benchmark",
        "",
        f"{when}; `{' '.join(['bench/run.py'] + [shlex.quote(a) for a in (argv if argv is not None else sys.argv[1:])])}`; "
        f"{'quick' if args.quick else 'full'} run, {elapsed / 60:.1f} minutes.",
        "",
        "## Machine",
        "",
        *([f"> **Warning:** {busy}.", ""] if busy else []),
        f"- CPU: {cpu_model()}; logical cores {logical}, physical cores {physical}; memory {memory_gib()}",
        f"- OS: {platform.system()} {platform.release()}; load average (1/5/15 min) {load_start} at the start, {load_average()} at the end "
        "(OpenMP peers slow down sharply when other work competes for the cores: read the figures of a busy machine with care)",
        "- Versions: " + "; ".join(f"{k} {v}" for k, v in vers.items()),
        f"- Thread counts: {', '.join(map(str, threads))} (wendlemoor `physical_cores`, LightGBM `num_threads`, XGBoost `nthread`, "
        "scikit-learn `n_jobs` / OpenMP limit)",
        f"- OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE: {os.environ.get('OPENBLAS_CORETYPE', 'unset')} / {os.environ.get('OPENBLAS_L2_SIZE', 'unset')} "
        "(left as they are for wendlemoor, unset for the peers)",
        "",
        "## Data",
        "",
        f"- Synthetic: {args.rows:,} training rows x {data.N_FEATURES} float64 features (columns {', '.join(map(str, data.BINARY_COLUMNS))} binary 0/1), "
        f"seed {args.seed}; nonlinear signal (interactions, thresholds, periodic terms, binary switches); binary target drawn "
        f"from a sigmoid of the signal, regression target = signal + 0.5 x (sum of 12 uniforms - 6), every array by exactly "
        f"rounded operations alone (data version {data.DATA_VERSION}). Quality on {data.test_rows_for(args.rows):,} held-out rows.",
        "- Real: scikit-learn's bundled breast cancer (569 x 30, binary) and diabetes (442 x 10, regression), 30% held out.",
        "- Prediction workloads predict the training rows.",
        "",
        "## Summary: peer time ÷ wendlemoor (canaries=0) time",
        "",
        "Above 1: wendlemoor is faster. **The ratios divide by wendlemoor with `canaries=0`** (the peers have no canary "
        "columns; at its default, canaries=2, boosting stops early once a canary wins a round's root, which is less work). "
        "The canaries=2 column is wendlemoor at its default against itself with canaries=0. "
        "Prediction rows compare against `OptimizedModel.predict` (one tree: `Model.predict`). "
        "`boost` is GOSS against LightGBM's GOSS (which boosts on every row for its first 1/learning_rate = 10 rounds); "
        "`boost_all` is every row in every round against XGBoost and scikit-learn, which have no GOSS.",
        "",
        *summary,
        "",
    ]
    for w in args.workloads:
        md += [f"## {w.name}: {w.title}", ""]
        if w.kind == "io":
            md += ["Ratios divide time per tree by that of wendlemoor's row of the same model kind (forest or boosted) "
                   "and operation: compact `to_ir_json()` for writing, `Model.deserialize` of the JSON text for loading, "
                   "`deserialize_compiled()` + `predict` of one row for a first prediction. Bytes are those written "
                   "or read; bytes/tree is that length over the model's tree count.", ""]
        elif w.kind != "real":
            md += [f"Ratios divide by **{w.reference}** at the same thread count.", ""]
        md += detail_table(w, records, args.reps) + [""]
    md += settings_section(args.workloads)
    md += [
        "## Method",
        "",
        "- Each library runs in its own worker process that imports it once and loads the cached data arrays; "
        "every measurement runs in a child forked from that worker, so measurements start alike and their peaks do not mix.",
        "- Time: wall time of the call alone, from NumPy arrays to the finished object (training includes the library's own "
        "conversion and binning). The median of the runs is quoted, the minimum beside it.",
        "- Repetitions interleave the systems: the first run of every system at every thread count, then the second, and so on.",
        f"- Load: the cores kept busy by other processes during each run (machine-wide busy time from /proc/stat less the "
        f"measuring worker's own CPU time). A run during which others kept more than {BUSY_CORES:g} core busy is repeated "
        "(up to --busy-retries times); the column shows the most seen during the runs kept, \"busy\" when a kept run was busy.",
        "- Peak memory: rise of the child's peak resident set (VmHWM, reset via /proc/self/clear_refs) over its resident set "
        "just before the call (freed heap pages handed back first); the largest over the runs.",
        "- Quality: AUC and accuracy (classification) or RMSE (regression) on the held-out rows, from the first run.",
        "- Prediction: each system trains its model once (all physical cores, untimed), then times the prediction of all "
        "training rows; `Model.predict` always runs on the calling thread. ns/row/tree = time / (rows x trees of the model).",
        "- Systems without a thread setting (scikit-learn's single trees, `wendlemoor.Table`, `Model.predict`) are measured once "
        "and shown at every thread count.",
        "",
    ]
    text = "\n".join(md)
    (out_dir / f"{args.name}.md").write_text(text)
    (out_dir / f"{args.name}.json").write_text(
        json.dumps({"args": {k: v for k, v in vars(args).items() if k != "workloads"}, "threads": threads, "physical": physical, "logical": logical, "versions": vers, "records": records}, indent=1, default=str)
    )
    note = draw_chart(chart_rows, out_dir / f"{args.name}.png", f"wendlemoor vs peers, {args.rows:,} rows ({when})")
    print(text)
    print(f"wrote {out_dir / (args.name + '.md')}, .json, .png in {elapsed:.0f} s" + (f" ({note})" if note else ""), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

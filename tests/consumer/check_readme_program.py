#!/usr/bin/env python3
"""Builds the C++ program of README.md's "Using it from C++" as a project of its own would, and
checks that it predicts as the module does and refuses what the module refuses.

The project is the README's CMakeLists.txt and predict.cpp as written, this checkout's path put
for path/to/wendlemoor. It adds this tree with add_subdirectory and sets no C++ standard nor
float flags, so it compiles only when the layer libraries pass on their C++23 requirement and
include folder, and the check of its compile command fails when they stop passing on the
float flags their inline code needs. The same project is built a second time with -ffast-math in
its CMAKE_CXX_FLAGS: g++ then links crtfastmath.o, which flushes subnormal numbers to zero in
the whole process, unless the layers' link flags come after and cancel it; both programs must
predict the module's bits, also for models whose predictions are subnormal. The build folders
are kept between runs: ninja rebuilds only what changed.

    PYTHONPATH=build tests/consumer/check_readme_program.py FOLDER CMAKE NINJA JOBS
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import wendlemoor

ROOT = Path(__file__).resolve().parents[2]
SECTION = "## Using it from C++"
PLACEHOLDER = "path/to/wendlemoor"
FLOAT_FLAGS = ("-ffp-contract=off", "-fno-fast-math")
FAST_MATH = "-ffast-math"
# What must follow a consumer's -ffast-math on its link line so that g++ leaves out crtfastmath.o.
LINK_FLOAT_FLAGS = ("-fno-fast-math", "-fno-unsafe-math-optimizations")


def readme_project() -> dict[str, str]:
    """The section's one cmake block and one cpp block, as CMakeLists.txt and predict.cpp."""
    text = (ROOT / "README.md").read_text()
    start = text.index("\n" + SECTION + "\n")
    end = text.find("\n## ", start + 1)
    section = text[start : end if end >= 0 else len(text)]
    blocks = re.findall(r"^```(cmake|cpp)\n(.*?)^```", section, re.S | re.M)
    kinds = [kind for kind, _ in blocks]
    if sorted(kinds) != ["cmake", "cpp"]:
        sys.exit(f"README.md's '{SECTION}' holds blocks {kinds}; one cmake and one cpp expected")
    files = {"CMakeLists.txt" if kind == "cmake" else "predict.cpp": code for kind, code in blocks}
    if PLACEHOLDER not in files["CMakeLists.txt"]:
        sys.exit(f"README.md's CMakeLists.txt no longer names {PLACEHOLDER}")
    files["CMakeLists.txt"] = files["CMakeLists.txt"].replace(PLACEHOLDER, str(ROOT))
    return files


def run(command, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def build(folder: Path, cmake: str, ninja: str, jobs: str, cxx_flags: str = "") -> Path:
    """The README's project built in folder/build, or with `cxx_flags` as its CMAKE_CXX_FLAGS in
    folder/build-fast-math; the program's path."""
    source, binary = folder / "src", folder / ("build-fast-math" if cxx_flags else "build")
    source.mkdir(parents=True, exist_ok=True)
    for name, code in readme_project().items():
        path = source / name
        # Unchanged files keep their times, so a second run compiles nothing.
        if not path.exists() or path.read_text() != code:
            path.write_text(code)
    # The project's own settings only: none that a caller's environment would add.
    env = {k: v for k, v in os.environ.items() if k not in ("CXXFLAGS", "CFLAGS", "CPPFLAGS", "LDFLAGS")}
    for step in (
        [cmake, "-S", source, "-B", binary, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
         "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
         f"-DCMAKE_CXX_FLAGS={cxx_flags}"],
        [cmake, "--build", binary, "-j", jobs, "--target", "predict"],
    ):
        done = run([str(part) for part in step], env=env)
        if done.returncode != 0:
            print(done.stdout + done.stderr)
            sys.exit(f"the README's project failed: {' '.join(map(str, step))}")
    commands = json.loads((binary / "compile_commands.json").read_text())
    (command,) = [c["command"] for c in commands if Path(c["file"]) == source / "predict.cpp"]
    missing = [flag for flag in FLOAT_FLAGS if flag not in after_last(command.split(), FAST_MATH)]
    if missing:
        sys.exit(f"predict.cpp compiled without {' '.join(missing)} after any {FAST_MATH}, which the "
                 f"layers must pass on to the code that inlines their headers: {command}")
    if cxx_flags:
        # The last command ninja would run for the program is its link.
        done = run([ninja, "-C", str(binary), "-t", "commands", "predict"])
        link = done.stdout.strip().splitlines()[-1].split()
        missing = [flag for flag in LINK_FLOAT_FLAGS if flag not in after_last(link, FAST_MATH)]
        if missing:
            sys.exit(f"the program is linked without {' '.join(missing)} after {FAST_MATH}, which the "
                     f"layers must pass on so that no fast-math start-up code is linked: {' '.join(link)}")
    return binary / "predict"


def after_last(words: list[str], flag: str) -> list[str]:
    """The words after the last `flag`, all of them when there is none."""
    return words[len(words) - words[::-1].index(flag):] if flag in words else words


def data(rng: np.random.Generator, n_rows: int) -> np.ndarray:
    """Three numeric features and a 0/1 one, with a -0.0 and a +0.0 among the numbers."""
    x = rng.normal(size=(n_rows, 4)).round(3)
    x[:, 3] = x[:, 3] > 0
    x[:2, 0] = [-0.0, 0.0]
    return x


def subnormal(model: wendlemoor.Model) -> wendlemoor.Model:
    """The model with every leaf value and a boosted model's base score times 1e-310: sums and
    averages of subnormal numbers, which a process that flushes them to zero predicts as 0."""
    def scale(node):
        if isinstance(node, dict):
            if node.get("prediction_kind") == "regression_value":
                node["value"] *= 1e-310
            if "base_score" in node:
                node["base_score"] *= 1e-310
            for value in node.values():
                scale(value)
        elif isinstance(node, list):
            for value in node:
                scale(value)

    document = json.loads(model.to_ir_json())
    scale(document["model"])
    return wendlemoor.Model.deserialize(json.dumps(document))


def module_refusal(call, argument) -> str:
    try:
        call(argument)
    except ValueError as error:
        return str(error)
    sys.exit(f"the module accepts what the program should refuse: {argument!r:.60}")


def rows_text(x: np.ndarray) -> str:
    return "".join(" ".join(repr(float(v)) for v in row) + "\n" for row in x)


def main() -> int:
    folder, jobs = Path(sys.argv[1]).resolve(), sys.argv[4]
    cmake, ninja = (str(Path(tool).resolve()) for tool in sys.argv[2:4])
    started = time.monotonic()
    programs = {variant: build(folder, cmake, ninja, jobs, flags)
                for variant, flags in (("", ""), (f" ({FAST_MATH})", FAST_MATH))}
    built = time.monotonic() - started

    rng = np.random.default_rng(20261218)
    x, x_new = data(rng, 400), data(rng, 150)
    # Rows the program reads as Python writes them: nan, inf and -inf among the numbers.
    x_new[2, 1], x_new[3, 2], x_new[4, 0], x_new[5, 1] = np.nan, np.inf, -np.inf, 1e-310
    score = 2 * x[:, 0] + np.sin(3 * x[:, 1]) - x[:, 3]
    three = np.digitize(x[:, 0] + x[:, 2], [-0.5, 0.5])
    # Each kind of model the program may be handed: boosted sums of leaf values, a boosted
    # classifier's labels, a forest's votes and averages, an oblivious tree's levels; the sums and
    # averages also of subnormal leaves (the last field).
    trained = [
        ("boosted regressor", score, dict(algorithm="gbm", task="regression", n_trees=40), True),
        ("boosted classifier", (score > 0).astype(np.int64), dict(algorithm="gbm", n_trees=40), False),
        ("forest of three classes", three, dict(algorithm="rf", n_trees=25), False),
        ("regression forest", score, dict(algorithm="rf", task="regression", n_trees=25), True),
        ("oblivious regression tree", score, dict(algorithm="dt", tree_type="oblivious", task="regression"), False),
    ]
    cases = []
    for name, y, options, scaled_too in trained:
        cases.append((name, wendlemoor.train(x, y, canaries=0, physical_cores=1, **options)))
        if scaled_too:
            cases.append((f"{name} of subnormal leaves", subnormal(cases[-1][1])))
    failures = []
    for name, model in cases:
        path = folder / "model.json"
        path.write_text(model.to_ir_json())
        expected = model.predict(x_new)
        if name.endswith("subnormal leaves") and not (np.abs(expected) < 2.2250738585072014e-308).all():
            sys.exit(f"{name}: the module predicts {expected[:5]}..., not subnormal numbers")
        for variant, program in programs.items():
            done = run([program, path], input=rows_text(x_new))
            if done.returncode != 0 or done.stderr:
                failures.append(f"{name}{variant}: exit {done.returncode}, stderr {done.stderr!r}")
                continue
            got = np.array([float(line) for line in done.stdout.split()])
            if got.shape != expected.shape or not np.array_equal(got.view(np.uint64), expected.view(np.uint64)):
                same = (got.view(np.uint64) == expected.view(np.uint64)).sum() if got.shape == expected.shape else 0
                failures.append(f"{name}{variant}: {same} of {len(expected)} rows the module's bits; the "
                                f"program predicts {got[:3]}..., the module {expected[:3]}...")

    # The refusals: the module's message (or the program's usage line) on stderr alone, and the
    # program's exit code.
    text = path.read_text()
    damaged = folder / "damaged.json"
    damaged.write_text(text[: len(text) // 2])
    narrow = x_new[:3, :3]
    refusals = [
        ("a document cut in half", [damaged], "", 1,
         f"{damaged}: {module_refusal(wendlemoor.Model.deserialize, text[: len(text) // 2])}\n"),
        ("rows of three features for a model of four", [path], rows_text(narrow), 1,
         module_refusal(model.predict, narrow.tolist()) + "\n"),
        ("a word among the numbers", [path], rows_text(x_new[:2]) + "0.5 1 x 0\n", 1, "line 3: not a number: x\n"),
        ("no model file", [folder / "absent.json"], "", 2, None),
    ]
    for name, args, stdin, code, message in refusals:
        done = run([programs[""], *args], input=stdin)
        if done.returncode != code or done.stdout or done.stderr.count("\n") != 1 or (
            message is not None and done.stderr != message
        ):
            failures.append(f"{name}: exit {done.returncode} (expected {code}), stdout {done.stdout!r}, "
                            f"stderr {done.stderr!r}" + (f", expected {message!r}" if message else ""))

    for failure in failures:
        print("FAILED", failure)
    if failures:
        return 1
    print(f"the README's program, built as written and with {FAST_MATH}, predicts {len(cases)} saved "
          f"models as the module does, and refuses {len(refusals)} inputs (the builds {built:.1f} s, "
          f"all {time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

# Two commands on a fresh Debian machine: `make demo` and `make test`.
# Debian packages come from apt; Python packages go into a virtual environment in the checkout
# (.venv), made from $(PYTHON), so no shared interpreter gains a package. Debian's own python3
# is externally managed and refuses a plain `pip install`.
SHELL := /bin/bash
PYTHON ?= python3
VENV := $(CURDIR)/.venv
VPY := $(VENV)/bin/python
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The compile jobs of the fuzz targets' build and of the other interpreters' set-ups; `make test`
# runs those two beside the main build with half of JOBS each.
SIDE_JOBS ?= $(JOBS)
APT_PACKAGES := g++ make libtbb-dev libgtest-dev python3-venv python3-dev
# The fuzz targets are built with clang and libFuzzer (see fuzz/README.md).
FUZZ_APT_PACKAGES := clang-19 libfuzzer-19-dev libclang-rt-19-dev
FUZZ_TARGETS := ir_json artifact
FUZZ_SECONDS ?= 60
PIP_MODULES := numpy pytest hypothesis polars pyarrow pandas scipy sklearn:scikit-learn scikit_build_core:scikit-build-core cmake ninja
BENCH_PIP_MODULES := lightgbm xgboost sklearn:scikit-learn matplotlib
ARGS ?=
# test-loaded: the CPUs its runs share with the busy loops (blank: the first three of the
# process's own set), the loops, and the runs in a row.
LOADED_CPUS ?=
LOADED_LOOPS ?= 6
LOADED_RUNS ?= 3
# The shared-call explorer (tests/cpp/support/explore, tests/python/shared_call_explorer.py) and
# the stop explorer (tests/python/stop_explorer.py): the seeds of the C++ cases `make test` runs
# (the Python suite runs a few of each explorer's own), the seconds of `make explore` (a third
# for each), its first seed (blank: the time), and the cases run at once.
EXPLORE_SEEDS ?= 24
SECONDS ?= 600
EXPLORE_FIRST ?=
EXPLORE_JOBS ?= 3

.PHONY: deps venv fuzz-deps bench-deps build demo test check-layers test-cpp test-explore test-python \
	test-python-others python-others-setup test-native test-loaded test-sanitize fuzz-build test-fuzz fuzz \
	explore bench install clean test-consumer help

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then echo "apt-get install$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; fi
	@$(MAKE) --no-print-directory venv
	@missing=""; for m in $(PIP_MODULES); do mod=$${m%%:*}; pkg=$${m##*:}; \
	  $(VPY) -c "import $$mod" >/dev/null 2>&1 || missing="$$missing $$pkg"; done; \
	if [ -n "$$missing" ]; then echo "pip install$$missing (into $(VENV))"; $(VPY) -m pip install -q $$missing; fi

# Made once from $(PYTHON); remove .venv to make it again from another interpreter.
venv:
	@[ -x $(VPY) ] || { echo "$(PYTHON) -m venv $(VENV)"; $(PYTHON) -m venv $(VENV); }

fuzz-deps: deps
	@missing=""; for p in $(FUZZ_APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then echo "apt-get install$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; fi

bench-deps: deps
	@missing=""; for m in $(BENCH_PIP_MODULES); do mod=$${m%%:*}; pkg=$${m##*:}; \
	  $(VPY) -c "import $$mod" >/dev/null 2>&1 || missing="$$missing $$pkg"; done; \
	if [ -n "$$missing" ]; then echo "pip install$$missing (into $(VENV))"; $(VPY) -m pip install -q $$missing; fi

build: deps
	@$(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja -DPython3_EXECUTABLE=$(VPY) >/dev/null
	@$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo needs only the module, not the C++ test programs.
demo: deps
	@$(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja -DPython3_EXECUTABLE=$(VPY) >/dev/null
	@$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS) --target wendlemoor
	PYTHONPATH=$(BUILD_DIR) $(VPY) examples/quickstart.py

# Then once more under a one-CPU mask, as on a one-CPU machine or container: one CPU of the
# process's own set, since CPU 0 may lie outside a container's.
test-cpp: build
	@set -e; for t in $(BUILD_DIR)/test_*; do [ -x "$$t" ] || continue; echo "== $$t"; "$$t" --gtest_brief=1; done
	@set -e; cpu=$$($(VPY) -c 'import os; print(min(os.sched_getaffinity(0)))'); \
	for t in $(BUILD_DIR)/test_*; do [ -x "$$t" ] || continue; echo "== $$t on CPU $$cpu alone"; \
	  taskset -c $$cpu "$$t" --gtest_brief=1; done

# Seeds 1 to EXPLORE_SEEDS of the C++ explorer, each case in a fresh process with a deadline; it
# stops at the first failure, which it prints with its seed and the command that reruns it.
test-explore: build
	@echo "== $(BUILD_DIR)/explore_shared_calls, seeds 1 to $(EXPLORE_SEEDS)"
	@$(BUILD_DIR)/explore_shared_calls --count $(EXPLORE_SEEDS) --jobs $(EXPLORE_JOBS) --max-failures 1

# New seeds of the explorers for SECONDS in all: the shared-call explorer's C++ cases for the
# first third, its Python ones for the second, the stop explorer's (each on a CPU of its own) for
# the last. Every failure is printed with its seed and the command that reruns it.
explore: build
	@first="$(EXPLORE_FIRST)"; [ -n "$$first" ] || first=$$(date +%s); third=$$(( $(SECONDS) / 3 )); \
	echo "== explore_shared_calls for $$third s, from seed $$first"; \
	$(BUILD_DIR)/explore_shared_calls --first $$first --seconds $$third --jobs $(EXPLORE_JOBS); cpp=$$?; \
	echo "== shared_call_explorer.py for $$third s, from seed $$first"; \
	PYTHONPATH=$(BUILD_DIR) $(VPY) tests/python/shared_call_explorer.py --first $$first --seconds $$third \
	  --jobs $$(( ($(EXPLORE_JOBS) + 1) / 2 )); py=$$?; \
	echo "== stop_explorer.py for $$third s, from seed $$first"; \
	PYTHONPATH=$(BUILD_DIR) $(VPY) tests/python/stop_explorer.py --first $$first --seconds $$third \
	  --jobs $(EXPLORE_JOBS); stops=$$?; \
	test $$cpp -eq 0 && test $$py -eq 0 && test $$stops -eq 0

test-python: build
	PYTHONPATH=$(BUILD_DIR) $(VPY) -m pytest tests/python -q

# Every include follows the layer graph (see .ci/check_layers and docs/architecture.md).
check-layers: venv
	@$(VPY) .ci/check_layers

# The suite under every other CPython 3.12 or later on this machine (on PATH as python3.X or in
# pyenv), each in a venv (.venv-3.X: the project's dependencies and its test extra) and a build
# directory (build-py3.X: the module alone) of its own; a version not found is skipped with a
# line saying so; their suites run side by side when each can have 4 CPUs of its own, else one
# after the other. See .ci/other_pythons.
test-python-others: deps
	@.ci/other_pythons $(VPY) $(VENV)/bin/cmake $(VENV)/bin/ninja $(SIDE_JOBS)

# Their venvs and builds alone.
python-others-setup: deps
	@.ci/other_pythons --setup-only $(VPY) $(VENV)/bin/cmake $(VENV)/bin/ninja $(SIDE_JOBS)

# README.md's C++ program ("Using it from C++"), built as a project of its own that adds this tree
# with add_subdirectory (in $(BUILD_DIR)/consumer, kept between runs), once as written and once
# with -ffast-math in its CMAKE_CXX_FLAGS, run on models the module saved and checked against the
# module's predictions and refusals. It needs the module and those two projects' builds of the
# layers, not the C++ tests. A target of its own, not part of `make test`: a first run compiles
# the layers the program links twice more, which would leave CI's run of `make test` on a fresh
# clone too close to the time it has.
test-consumer: deps
	@$(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja -DPython3_EXECUTABLE=$(VPY) >/dev/null
	@$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS) --target wendlemoor
	@echo "== the README's C++ program, built by a project of its own in $(BUILD_DIR)/consumer"
	@PYTHONPATH=$(BUILD_DIR) $(VPY) tests/consumer/check_readme_program.py $(BUILD_DIR)/consumer \
	  $(VENV)/bin/cmake $(VENV)/bin/ninja $(JOBS)

# First the main build, the fuzz targets' build and the other interpreters' set-ups side by side
# (each set-up's pip installs and each build's last links leave CPUs to the others), with JOBS
# compile jobs for the main build and half as many for each of the other two. Then the native
# tests (layers, C++ programs, explorer seeds, fuzz corpora, one after the other) beside the other
# interpreters' suites when the process may use 8 CPUs or more: together they keep fewer than 4
# busy, and every timing test among them holds beside busier neighbours (make test-loaded); with
# fewer CPUs, one after the other. The main interpreter's suite comes last, alone: its summary
# closes the run.
test:
	@$(MAKE) --no-print-directory -j 3 build fuzz-build python-others-setup \
	  SIDE_JOBS=$$(( $(JOBS) > 1 ? $(JOBS) / 2 : 1 ))
	@$(MAKE) --no-print-directory -j $$( [ $$(nproc) -ge 8 ] && echo 2 || echo 1 ) --output-sync=target \
	  test-native test-python-others
	@$(MAKE) --no-print-directory test-python

# One after the other, whatever make's -j (its flags not handed on), printed as they run.
test-native:
	@MAKEFLAGS= $(MAKE) --no-print-directory check-layers test-cpp test-explore test-fuzz

# `make test` as on a loaded CI machine: LOADED_RUNS runs in a row on three CPUs that
# LOADED_LOOPS busy loops share, so every thread waits for a CPU as it would there. make and
# everything it starts inherit the CPU set; the loops end with the recipe, however it ends.
# Everything is built first, at full speed.
test-loaded: build fuzz-build
	@set -e; cpus="$(LOADED_CPUS)"; \
	[ -n "$$cpus" ] || cpus=$$($(VPY) -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:3])))'); \
	loops=""; trap '[ -z "$$loops" ] || kill $$loops 2>/dev/null' EXIT; trap 'exit 130' INT TERM HUP; \
	for i in $$(seq $(LOADED_LOOPS)); do taskset -c $$cpus sh -c 'while :; do :; done' & loops="$$loops $$!"; done; \
	for run in $$(seq $(LOADED_RUNS)); do \
	  echo "== make test, run $$run of $(LOADED_RUNS), on CPUs $$cpus beside $(LOADED_LOOPS) busy loops"; \
	  taskset -c $$cpus $(MAKE) --no-print-directory test; \
	done; \
	echo "== make test passed $(LOADED_RUNS) runs in a row on CPUs $$cpus beside $(LOADED_LOOPS) busy loops"

# The libFuzzer targets (fuzz/), built with clang 19 under ASan and UBSan in build-fuzz.
fuzz-build: fuzz-deps
	@$(VENV)/bin/cmake -S . -B build-fuzz -G Ninja -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DWENDLEMOOR_FUZZ=ON -DWENDLEMOOR_MODULE=OFF -DWENDLEMOOR_TESTS=OFF >/dev/null
	@$(VENV)/bin/cmake --build build-fuzz -j $(SIDE_JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# A regression run: every committed corpus input once through its target.
test-fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do echo "== fuzz_$$t over fuzz/corpus/$$t"; \
	  build-fuzz/fuzz/fuzz_$$t -runs=0 -rss_limit_mb=2048 -timeout=10 fuzz/corpus/$$t 2>&1 | tail -1; \
	  test $${PIPESTATUS[0]} -eq 0; done

# Each target for FUZZ_SECONDS, growing its own corpus in build-fuzz/corpus/<target> from the
# committed seeds; a failing input is written to build-fuzz/crashes/.
fuzz: fuzz-build
	@mkdir -p build-fuzz/crashes
	@set -e; for t in $(FUZZ_TARGETS); do echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  mkdir -p build-fuzz/corpus/$$t; \
	  build-fuzz/fuzz/fuzz_$$t build-fuzz/corpus/$$t fuzz/corpus/$$t -dict=fuzz/$$t.dict \
	    -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/crashes/ 2>&1 | grep -E '^#[0-9]+.DONE|Test unit written|^stat::(number_of_executed_units|peak_rss)|ERROR|SUMMARY'; \
	  test $${PIPESTATUS[0]} -eq 0; done

# Every C++ test, seeds of the C++ explorer and the Python suite under AddressSanitizer and
# UBSan, in a build directory of their own. An explorer case ends with its pools released and its
# threads joined, so what it still holds unreachable then is a leak: its leaks are checked (the
# range holds seeds whose queued helpers once kept their pool's list of calls unreachable). The
# interpreter is not built with ASan, so the runtime is preloaded and leak checking (which would
# report the interpreter's own allocations) is off for the Python suite. That runtime (GCC 12's)
# takes none of its allocator's locks around fork(), so a child forked beside threads that allocate
# may wait for good on one: the suite tells such a child (asleep on that lock, or spinning on it and
# yielding the processor, in the runtime's own code) apart from one stuck elsewhere or alive in a
# loop of its own (that allocates, or that spends its time in one of the runtime's interceptors),
# counts it as an expected failure (tests/python/child_env.py), and gives its slowest cases longer
# bounds.
SANITIZE_EXPLORE_FIRST ?= 800001
SANITIZE_EXPLORE_SEEDS ?= 36
test-sanitize: deps
	@$(VENV)/bin/cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWENDLEMOOR_SANITIZE=ON \
	  -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja -DPython3_EXECUTABLE=$(VPY) >/dev/null
	@$(VENV)/bin/cmake --build build-sanitize -j $(JOBS)
	@set -e; for t in build-sanitize/test_*; do [ -x "$$t" ] || continue; echo "== $$t"; "$$t" --gtest_brief=1; done
	@echo "== build-sanitize/explore_shared_calls, $(SANITIZE_EXPLORE_SEEDS) seeds from $(SANITIZE_EXPLORE_FIRST), leaks checked"
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 build-sanitize/explore_shared_calls \
	  --first $(SANITIZE_EXPLORE_FIRST) --count $(SANITIZE_EXPLORE_SEEDS) --jobs $(EXPLORE_JOBS)
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONPATH=build-sanitize $(VPY) -m pytest tests/python -q -p no:cacheprovider

bench: build bench-deps
	PYTHONPATH=$(BUILD_DIR) $(VPY) bench/run.py $(ARGS)

install: deps
	$(VPY) -m pip install .

clean:
	rm -rf $(BUILD_DIR) build-sanitize build-fuzz build-py3.*

# The targets README.md names, one line each.
help:
	@echo "make demo           install what is missing, build, train and predict on a real dataset"
	@echo "make test           every C++ and Python test, the explorers and a fuzz corpus run"
	@echo "make test-loaded    make test three times on three CPUs that busy loops share (LOADED_*)"
	@echo "make test-sanitize  the C++ tests, explorer seeds and the Python suite under ASan and UBSan"
	@echo "make test-consumer  build README's C++ program as a project of its own and check it"
	@echo "make explore        new seeds of the shared-call and stop explorers for SECONDS (600)"
	@echo "make fuzz           fuzz the IR JSON and compiled-artifact readers, FUZZ_SECONDS (60) each"
	@echo "make bench          benchmarks against LightGBM, XGBoost, scikit-learn (ARGS=--quick)"
	@echo "make help           this list"

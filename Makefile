# Two commands on a fresh Debian machine: `make demo` and `make test`.
SHELL := /bin/bash
PYTHON ?= python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
APT_PACKAGES := g++ make libtbb-dev libgtest-dev
PIP_MODULES := numpy pytest polars pyarrow pandas scipy sklearn:scikit-learn scikit_build_core:scikit-build-core cmake ninja
BENCH_PIP_MODULES := lightgbm xgboost sklearn:scikit-learn matplotlib
ARGS ?=

.PHONY: deps bench-deps build demo test check-layers test-cpp test-python test-sanitize bench install clean

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then echo "apt-get install$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; fi
	@missing=""; for m in $(PIP_MODULES); do mod=$${m%%:*}; pkg=$${m##*:}; \
	  $(PYTHON) -c "import $$mod" >/dev/null 2>&1 || missing="$$missing $$pkg"; done; \
	if [ -n "$$missing" ]; then echo "pip install$$missing"; $(PYTHON) -m pip install -q $$missing; fi

bench-deps: deps
	@missing=""; for m in $(BENCH_PIP_MODULES); do mod=$${m%%:*}; pkg=$${m##*:}; \
	  $(PYTHON) -c "import $$mod" >/dev/null 2>&1 || missing="$$missing $$pkg"; done; \
	if [ -n "$$missing" ]; then echo "pip install$$missing"; $(PYTHON) -m pip install -q $$missing; fi

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython3_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo needs only the module, not the C++ test programs.
demo: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython3_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target wendlemoor
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) examples/quickstart.py

test-cpp: build
	@set -e; for t in $(BUILD_DIR)/test_*; do [ -x "$$t" ] || continue; echo "== $$t"; "$$t" --gtest_brief=1; done

test-python: build
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) -m pytest tests/python -q

# Every include follows the layer graph (see .ci/check_layers and docs/architecture.md).
check-layers:
	@$(PYTHON) .ci/check_layers

test: check-layers test-cpp test-python

# Every C++ test and the Python suite under AddressSanitizer and UBSan, in a build directory
# of their own. The interpreter is not built with ASan, so the runtime is preloaded and leak
# checking (which would report the interpreter's own allocations) is off.
test-sanitize: deps
	@cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWENDLEMOOR_SANITIZE=ON \
	  -DPython3_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	@cmake --build build-sanitize -j $(JOBS)
	@set -e; for t in build-sanitize/test_*; do [ -x "$$t" ] || continue; echo "== $$t"; "$$t" --gtest_brief=1; done
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONPATH=build-sanitize $(PYTHON) -m pytest tests/python -q -p no:cacheprovider

bench: build bench-deps
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/run.py $(ARGS)

install: deps
	$(PYTHON) -m pip install .

clean:
	rm -rf $(BUILD_DIR) build-sanitize

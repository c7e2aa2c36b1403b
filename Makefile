# Developer entry points. `make test` does all set-up on a fresh machine.
SHELL := /bin/bash
.DEFAULT_GOAL := test

JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-sanitize
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
FUZZ_SHORT_SECONDS ?= 20
VENV := .venv
VPY := $(VENV)/bin/python
# Warnings are errors in CI; locally they stay warnings unless asked.
WERROR ?= $(if $(CI),ON,OFF)

# CPython 3.12: python3.12 on PATH if it really runs, else an installed pyenv 3.12.
PY312 := $(shell \
  if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys' >/dev/null 2>&1; then \
    command -v python3.12; \
  else \
    ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.12*/bin/python3.12 2>/dev/null | sort -V | tail -n 1; \
  fi)

.PHONY: test build cpp-test py-test sanitize bench package demo clean system-deps \
        fuzz fuzz-short fuzz-build fuzz-seeds tsan reliability crash crash-short bench-python

system-deps:
	@missing=""; \
	for c in cmake g++ make; do command -v $$c >/dev/null || missing="$$missing $$c"; done; \
	[ -f /usr/include/gtest/gtest.h ] || missing="$$missing libgtest-dev"; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    echo "installing:$$missing"; apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq cmake g++ make libgtest-dev libbenchmark-dev >/dev/null; \
	  else echo "missing:$$missing (install them, e.g. apt-get install cmake g++ make libgtest-dev)"; exit 1; fi; \
	fi

$(VENV)/.stamp: requirements-dev.txt
	@if [ -z "$(PY312)" ]; then \
	  echo "CPython 3.12 not found: put python3.12 on PATH or install it with pyenv (pyenv install 3.12)"; exit 1; fi
	$(PY312) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

# One configuration of $(BUILD) for every target that builds there, so that
# what one of them built the others reuse.
CONFIGURE := cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTULVO_WERROR=$(WERROR) \
  -DPython_EXECUTABLE=$(abspath $(VPY)) -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)

build: system-deps $(VENV)/.stamp
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

cpp-test: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

py-test: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) -m pytest -q tests/python

test: cpp-test py-test

# Builds the module alone (the C++ test suites take most of a full build's
# time), then searches the standard library's docstrings.
demo: system-deps $(VENV)/.stamp
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target _core
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) examples/stdlib_search.py

# The sanitizer builds (here, py-sanitize and tsan) at -O1 -g1: the checks
# are the same at any optimisation, and line tables are all a report's stack
# needs; -O2 with full debug information made the build of every suite take
# 1.7 times as long, the larger part of CI on two cores.
SAN_FLAGS := -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
sanitize: system-deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTULVO_SANITIZE=ON \
	  -DTULVO_BUILD_PYTHON=OFF -DTULVO_WERROR=$(WERROR) $(SAN_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The Python tests against a sanitizer build of the module (views into
# freed objects, overflows in conversions). The interpreter is not
# instrumented, so the runtimes are preloaded and its own leaks not reported.
PY_SAN_BUILD ?= build-py-sanitize
.PHONY: py-sanitize
py-sanitize: system-deps $(VENV)/.stamp
	cmake -S . -B $(PY_SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTULVO_SANITIZE=ON \
	  -DTULVO_WERROR=$(WERROR) $(SAN_FLAGS) -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)
	cmake --build $(PY_SAN_BUILD) -j $(JOBS) --target _core _test_probe
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(abspath $(PY_SAN_BUILD))/python $(VPY) -m pytest -q -p no:cacheprovider tests/python

# Builds the wheel the way `pip install .` does and checks that it imports,
# with the package metadata carrying the module's version.
package: $(VENV)/.stamp
	$(VPY) -m pip install -q .
	cd /tmp && $(abspath $(VPY)) -c 'import importlib.metadata, tulvo; \
	  assert importlib.metadata.version("tulvo") == tulvo.__version__, importlib.metadata.version("tulvo"); \
	  print("installed tulvo", tulvo.__version__)'

bench: system-deps
	@for p in bench/*/prepare.sh; do [ -f "$$p" ] && bash "$$p"; done; true
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTULVO_BUILD_BENCH=ON \
	  -DTULVO_BUILD_TESTS=OFF -DTULVO_BUILD_PYTHON=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench/*/bench_* $(BENCH_BUILD)/bench/bench_*; do \
	  args=""; case "$$b" in */bench_index_hard) args=--quick;; esac; \
	  [ -x "$$b" ] && [ -f "$$b" ] && { echo "== $$b $$args"; "$$b" $$args || exit 1; }; done; true

# tulvo from Python against the peers from PyPI (bench/python): the release
# extension in $(BUILD), the peers in their own venv. BENCH_ARGS=--quick for a
# short run; results under $(BENCH_BUILD)/python/<time>/.
BENCH_PYVENV := $(BENCH_BUILD)/pyvenv

$(BENCH_PYVENV)/.stamp: bench/python/requirements.txt bench/python/setup.sh
	@if [ -z "$(PY312)" ]; then echo "CPython 3.12 not found"; exit 1; fi
	bash bench/python/setup.sh $(BENCH_PYVENV) $(PY312) $(abspath $(BUILD))

bench-python: build $(BENCH_PYVENV)/.stamp
	$(BENCH_PYVENV)/bin/python bench/python/run.py $(BENCH_ARGS)

# libFuzzer targets (clang, ASan+UBSan, memory limits), FUZZ_SECONDS each.
# Warnings stay warnings here: the g++ builds are the ones that gate on them.
fuzz-build: system-deps
	@if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    echo "installing: clang libclang-rt-dev"; apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null || \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null; \
	  else echo "missing: clang++ with libFuzzer (apt-get install clang libclang-rt-dev)"; exit 1; fi; \
	fi
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTULVO_BUILD_FUZZ=ON -DTULVO_BUILD_TESTS=OFF -DTULVO_BUILD_PYTHON=OFF -DTULVO_WERROR=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

fuzz-short: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SHORT_SECONDS) $(JOBS)

# The engine's threaded tests under ThreadSanitizer: every test labelled
# "threads" by tests/cpp/CMakeLists.txt, which labels the tests of each file
# that starts threads (and the few files it lists besides).
TSAN_LABEL ?= ^threads$$
tsan: system-deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTULVO_TSAN=ON \
	  -DTULVO_BUILD_PYTHON=OFF -DTULVO_WERROR=$(WERROR) $(SAN_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS) \
	  -L '$(TSAN_LABEL)'

# The long forms of the reliability suite (every cut and bit of the
# corruption sweep, every byte limit of the fault matrix); ordinary ctest
# runs their short forms.
reliability: build
	TULVO_RELIABILITY_LONG=1 ctest --test-dir $(BUILD) --output-on-failure --no-tests=error \
	  -j $(JOBS) -L reliability --timeout 3000

# The kill test through the Python module: CRASH_ROUNDS rounds, CRASH_SEED to
# replay one (the seed is printed).
CRASH_ROUNDS ?= 1000
crash: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) tests/python/crash/kill_loop.py \
	  --rounds $(CRASH_ROUNDS) $(if $(CRASH_SEED),--seed $(CRASH_SEED))

crash-short: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) tests/python/crash/kill_loop.py \
	  --rounds 50 $(if $(CRASH_SEED),--seed $(CRASH_SEED))

# Rewrites the committed seed corpora from the engine's writers.
fuzz-seeds: fuzz-build
	$(FUZZ_BUILD)/fuzz/fuzz_make_seeds fuzz/corpus

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(PY_SAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) $(VENV)

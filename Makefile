# The two commands of the README: `make run` and `make test`. Both install
# the Debian packages they need first (as root; otherwise they say which).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLE ?= examples/water.xyz
PYTHON ?= /usr/bin/python3

.PHONY: all configure build run test asan bench fuzz format clean

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds the programs and the Python package (build/python, complete with its
# compiled module) and relaxes a bundled molecule in a scratch folder with
# tbrelax, then with the Python command line.
run:
	bash tools/ensure-packages.sh run
	$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target tbrelax tbfreq tbrelax_python
	rm -rf $(BUILD)/run && mkdir -p $(BUILD)/run
	cp $(EXAMPLE) $(BUILD)/run/input.xyz
	cd $(BUILD)/run && echo | ../tbrelax
	cat $(BUILD)/run/output.xyz
	cd $(BUILD)/run && PYTHONPATH=../python $(PYTHON) -m tbrelax relax input.xyz

test:
	bash tools/ensure-packages.sh test
	$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, with bounds checks.
asan:
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=ON
	cmake --build $(BUILD)-asan -j $(JOBS)
	ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

# Benchmarks (Google Benchmark; LAPACK from OpenBLAS for comparison).
bench:
	bash bench/run.sh

# The input-reader fuzz target, for a bounded time (FUZZ_SECONDS).
fuzz:
	bash fuzz/run.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(BUILD)-asan

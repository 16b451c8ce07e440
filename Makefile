# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLE ?= examples/water.xyz

.PHONY: all build run test asan bench fuzz format clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

# Relaxes a bundled molecule in a scratch folder and shows the result.
run: build
	rm -rf $(BUILD)/run && mkdir -p $(BUILD)/run
	cp $(EXAMPLE) $(BUILD)/run/input.xyz
	cd $(BUILD)/run && echo | ../tbrelax
	cat $(BUILD)/run/output.xyz

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, with bounds checks.
asan:
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=ON
	cmake --build $(BUILD)-asan -j $(JOBS)
	ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

# Benchmarks (Google Benchmark; LAPACK from OpenBLAS for comparison only).
bench:
	bash bench/run.sh

# The input-reader fuzz target, for a bounded time (FUZZ_SECONDS).
fuzz:
	bash fuzz/run.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(BUILD)-asan

# Front door: each target installs what is missing, then builds.
BUILD_DIR ?= build
BENCH_BUILD_DIR ?= build-bench
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DATA_HOME ?= $(CURDIR)/.kavio-home
export QUENDO_DB ?= $(DATA_HOME)/quendo.db
export QUENDO_CONFIG ?= $(DATA_HOME)/config.yaml

.PHONY: deps build run desktop test bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run-core $(BUILD_DIR)/core/kavio-core

desktop: build
	@scripts/run-desktop $(BUILD_DIR)/desktop/kavio-desktop $(DATA_HOME)

test:
	@scripts/make-test $(BUILD_DIR) $(BUILD_TYPE) $(JOBS)

# The benchmarks time -O2 code; the default build compiles at -O1.
bench: deps
	@scripts/install-deps deps/bench-packages.txt
	@cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) "-DKAVIO_RELWITHDEBINFO_FLAGS=-O2 -DNDEBUG" -DKAVIO_DEBUG_INFO=ON >/dev/null
	@cmake --build $(BENCH_BUILD_DIR) -j $(JOBS)
	@cmake --build $(BENCH_BUILD_DIR) -j $(JOBS) --target benchmarks
	@scripts/run-benchmarks $(BENCH_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_BUILD_DIR)

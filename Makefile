# Thin wrapper over CMake. `make run` and `make test` install what is missing
# (as root, through apt-get), configure a Release build in build/, build, and
# run the self-checking program or the whole test suite.

BUILD ?= build
CMAKE_ARGS ?=
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# Debian packages the build and the tests need.
# (The lists, one package a line, live in scripts/packages/, which .ci/run
# reads too.)
PACKAGES := $(shell grep -v '^\#' scripts/packages/build)
BENCH_PACKAGES := $(shell grep -v '^\#' scripts/packages/bench)

# The side-by-side benchmark against Apache DataSketches (bench/peers.cc) is
# built when its headers sit beside the project, and runs pinned to one core.
PEERS_DIR := $(realpath ../shared/peers/datasketches-cpp)
PEERS_ARG := $(if $(PEERS_DIR),-DQUANTILE_PEERS_DIR=$(PEERS_DIR))
PIN := $(shell command -v taskset >/dev/null 2>&1 && echo taskset -c 1)

.PHONY: all deps bench-deps configure build run test bench clean

all: build

deps:
	@scripts/install-deps.sh $(PACKAGES)

bench-deps:
	@scripts/install-deps.sh $(BENCH_PACKAGES)

configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD)

# The self-checking program: "PASS" and exit status 0 when every check passes.
run: build
	$(BUILD)/quantile_check

# The program's benchmarks, then the side-by-side comparison (the library,
# the straightforward implementation, the append-and-sort floor and a sketch
# of another algorithm) with its table of ratios, from each benchmark's
# fastest of three repetitions (this is a shared machine).
bench: build bench-deps
	$(BUILD)/quantile_check --bench=.
	cmake -S . -B $(BUILD)-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQUANTILE_BUILD_BENCH=ON \
	  $(PEERS_ARG) $(CMAKE_ARGS)
	cmake --build $(BUILD)-bench --target quantile_bench
	$(BUILD)-bench/bench/quantile_bench --benchmark_repetitions=3
	@if [ -n "$(PEERS_ARG)" ]; then set -x; cmake --build $(BUILD)-bench --target quantile_peers && \
	  $(PIN) $(BUILD)-bench/bench/quantile_peers --benchmark_repetitions=3 \
	    --benchmark_enable_random_interleaving=true; fi

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)

clean:
	rm -rf $(BUILD)

# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup setup-browser build run test package clean

all: build

setup:
	@bash scripts/setup.sh

# Chromium for the dashboard's browser test; best effort: the test skips
# with a message where it cannot be installed.
setup-browser: setup
	-@bash scripts/setup.sh browser || echo "setup: chromium not installed; the browser test will skip"

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The development backend on 127.0.0.1:8080 and the agent against it;
# ARGS go to the agent. Ctrl-C stops both.
run: build
	bash scripts/run-dev.sh $(BUILD) $(ARGS)

test: setup-browser build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# A .deb with the agent, its systemd unit and its options file.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)

# Benchmarks and the side-by-side comparison with ss and df, in an optimised
# build of its own; not part of `make test`.
BENCH_BUILD ?= build-bench
.PHONY: bench
bench: setup
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVANTU_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/compare.sh $(BENCH_BUILD)

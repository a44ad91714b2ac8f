# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Every build tree links the one libcurl built (at configure time) from
# Debian's curl source under $(BUILD)/curl; see cmake/Curl.cmake.
CURL_FLAGS = -DVANTU_CURL_DIR=$(abspath $(BUILD))/curl -DVANTU_CURL_JOBS=$(JOBS)

.PHONY: all setup setup-browser build run test test-fast test-asan test-tsan fuzz soak package clean

all: build

setup:
	@bash scripts/setup.sh

# Chromium for the dashboard's browser test; best effort: the test skips
# with a message where it cannot be installed.
setup-browser: setup
	-@bash scripts/setup.sh browser || echo "setup: chromium not installed; the browser test will skip"

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) $(CURL_FLAGS) $(CMAKE_FLAGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The development backend on 127.0.0.1:8080 (VANTU_DEV_LISTEN=host:port
# for another) and the agent against it; ARGS go to the agent. Ctrl-C stops
# both, and make with status 0.
run: build
	bash scripts/run-dev.sh $(BUILD) $(ARGS)

# The whole suite, then again under AddressSanitizer with UndefinedBehavior-
# Sanitizer, then the threaded tests under ThreadSanitizer; stops at the
# first failure. `make test-fast` is the first step alone.
test:
	$(MAKE) test-fast
	$(MAKE) test-asan
	$(MAKE) test-tsan

test-fast: setup-browser build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# A .deb with the agent, its systemd unit and its options file.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)

# Benchmarks and the side-by-side comparison with ss, df and node_exporter, in
# an optimised build of its own; not part of `make test`.
BENCH_BUILD ?= build-bench
.PHONY: bench
bench: setup
	@bash scripts/setup.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVANTU_BUILD_BENCH=ON $(CURL_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/compare.sh $(BENCH_BUILD)

# Sanitizer builds: -O1 and line tables only, no benchmarks. Any report fails
# the test that made it (the agent binary the tests start inherits the options).
SAN_CMAKE_FLAGS = -DVANTU_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
ASAN_BUILD ?= $(BUILD)/asan
TSAN_BUILD ?= $(BUILD)/tsan
SAN_SUPP = $(CURDIR)/tests/sanitizers
export ASAN_OPTIONS ?= detect_leaks=1:halt_on_error=1:abort_on_error=0
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
# ThreadSanitizer needs a fixed address layout on kernels with many mmap
# random bits ("unexpected memory mapping"); setarch -R gives it one.
NO_ASLR := $(shell setarch -R true >/dev/null 2>&1 && echo setarch -R)
# The tests that run two threads, the logger, the run context, the HTTP pool
# and child-process plumbing; the pure parsers and the dashboard are left out.
# Single-threaded decoding of huge bodies is left to the ASan run: under
# TSan it only costs time.
TSAN_EXCLUDE = _NOT_BUILT$$|PollDecodeTest.HugeBodies|PollBody.FiftyMegabytes
TSAN_TARGETS = vantu_platform_test vantu_http_test vantu_process_test vantu_reporter_test \
  vantu_task_test vantu_agent_test vantu_faults_test

test-asan: setup-browser
	cmake -S . -B $(ASAN_BUILD) -DVANTU_SANITIZE=address,undefined $(SAN_CMAKE_FLAGS) $(CURL_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -DVANTU_SANITIZE=thread $(SAN_CMAKE_FLAGS) $(CURL_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(SAN_SUPP)/tsan.supp" \
	  $(NO_ASLR) ctest --output-on-failure -j $(JOBS) --timeout 300 -E '$(TSAN_EXCLUDE)'

# libFuzzer targets in a clang build with ASan and UBSan, each run for
# FUZZ_SECONDS; a finding fails. Not part of `make test`.
FUZZ_BUILD ?= $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
fuzz:
	@bash scripts/setup.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DVANTU_BUILD_FUZZ=ON \
	  -DVANTU_BUILD_TESTS=OFF -DVANTU_SANITIZE=address,undefined $(SAN_CMAKE_FLAGS) $(CURL_FLAGS) \
	  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -fsanitize=fuzzer-no-link"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target vantu_fuzz
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The agent for SOAK_SECONDS (default 600) at a one-second interval against a
# flaky loopback backend; fails when descriptors, threads or memory grow.
soak: build
	bash scripts/soak.sh $(BUILD)/vantu-agent

# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Every build tree links the one libcurl built (at configure time) from
# Debian's curl source under $(BUILD)/curl; see cmake/Curl.cmake.
CURL_FLAGS = -DVANTU_CURL_DIR=$(abspath $(BUILD))/curl -DVANTU_CURL_JOBS=$(JOBS)

.PHONY: all setup setup-browser build run test test-fast test-asan test-tsan fuzz soak package clean
.PHONY: setup-arm64 arm64-build package-arm64 test-arm64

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
# Sanitizer, then the threaded tests under ThreadSanitizer, then built for
# arm64 and run under its emulator; stops at the first failure. `make
# test-fast` is the first step alone.
test:
	$(MAKE) test-fast
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-arm64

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

# The arm64 build: Debian's cross toolchain and arm64 libraries (multiarch),
# in a tree of its own with the cross settings of cmake/aarch64-linux-gnu.cmake;
# libcurl's source is the native tree's. No benchmarks. Its tests run under
# qemu-aarch64-static, and its vantu-collect must print what the native
# one prints for the same fixture /proc tree.
ARM64_BUILD ?= $(BUILD)/arm64
ARM64_CMAKE_FLAGS = --toolchain $(CURDIR)/cmake/aarch64-linux-gnu.cmake -DVANTU_BUILD_BENCH=OFF \
  -DVANTU_NATIVE_COLLECT=$(abspath $(BUILD))/vantu-collect
# What user-mode emulation cannot run, by name, each with why.
# /proc/PID/cmdline shows the emulator's own arguments, which hold the token;
# the agent overwrites the emulated program's copy, which the kernel does not
# show.
ARM64_EXCLUDE := TokenCmdlineTest.TokenIsHiddenFromCmdlineButStillSent
# qemu-user has no NETLINK_SOCK_DIAG sockets (only route, uevent and audit),
# so there is no dump to compare; the collector's fallback to the tables still
# runs (ListenDiagLiveTest.LiveCollectorMatchesTables, vantu_collect_same_report).
ARM64_EXCLUDE += ListenDiagLiveTest.SameRowsAndOrderAsTheTables
# qemu-user runs posix_spawn's CLONE_VM|CLONE_VFORK clone as a plain fork, so
# the exec error the child leaves in shared memory never reaches the parent:
# a failed exec looks like a child that exited with status 127.
ARM64_EXCLUDE += ChildProcessTest.StartFailure
# The limits it sets bind the emulator too, which starts threads of its own
# and dies (SIGABRT, "qemu_thread_create") under the stack and address-space
# limits before the agent runs. The signal setup's errors are also checked in
# process (SignalCancellerTest).
ARM64_EXCLUDE += RunTest.SetupFailuresEndWithOneLineOnStandardError
empty :=
space := $(empty) $(empty)

setup-arm64: setup
	@bash scripts/setup.sh arm64

arm64-build: setup-arm64
	cmake -S . -B $(ARM64_BUILD) $(ARM64_CMAKE_FLAGS) $(CURL_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(ARM64_BUILD) -j $(JOBS)

# $(ARM64_BUILD)/vantu-agent_<version>_arm64.deb
package-arm64: arm64-build
	cd $(ARM64_BUILD) && cpack -G DEB

test-arm64: build arm64-build
	cd $(ARM64_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 \
	  -E '^($(subst $(space),|,$(strip $(ARM64_EXCLUDE))))$$'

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

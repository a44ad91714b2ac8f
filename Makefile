# The two commands of the README: `make run` and `make test`.
#
# Every build tree is a CMake preset (CMakePresets.json), which fixes its
# directory and settings: build (default), build/run (the agent and the
# server alone, for `make run` and `make package`), build/asan, build/tsan,
# build/arm64, build/fuzz, build/thread-safety (its warnings are always
# errors), build-bench. With WERROR=1 (`make test WERROR=1`, what .ci/run runs) the
# native, run, sanitizer and arm64 trees are the ci presets instead, the same
# with warnings as errors, under build/ci. All of them link
# the one libcurl built (at configure time) from Debian's curl source under
# build/curl; see cmake/Curl.cmake.
JOBS ?= $(shell nproc)
WERROR ?=
# $(call preset,asan) is the asan tree's preset, ci-asan with WERROR=1;
# $(call preset) is the native tree's, default or ci.
preset = $(if $(filter 1,$(WERROR)),ci$(if $(1),-$(1)),$(if $(1),$(1),default))
# The native tree, with the tests and benchmarks.
NATIVE := $(if $(filter 1,$(WERROR)),build/ci,build)
# The run tree: the agent and the server alone, configured without tests
# or benchmarks, so that `make run` needs only what they need.
RUN_TREE := $(NATIVE)/run
# `make run` builds the run tree and runs its programs, or runs those of
# another tree, built already, named as BUILD (make run BUILD=build, or
# VANTU_EMULATOR=qemu-aarch64-static make run BUILD=build/arm64).
BUILD ?= $(RUN_TREE)
# Configure options beyond the preset's, e.g. another VANTU_CURL_DIR.
CMAKE_FLAGS ?=
CURL_FLAGS = -DVANTU_CURL_JOBS=$(JOBS)
configure = cmake --preset $(1) $(CURL_FLAGS) $(CMAKE_FLAGS)

.PHONY: all setup setup-run setup-browser build build-run run test test-fast test-asan test-tsan fuzz soak package clean
.PHONY: format format-check lint thread-safety
.PHONY: setup-arm64 setup-arm64-run arm64-build package-arm64 test-arm64

all: build

# What `make test` needs (everything but the extra groups below).
setup:
	@bash scripts/setup.sh

# What `make run` needs: the toolchain and the agent's and server's libraries.
setup-run:
	@bash scripts/setup.sh run

# Chromium for the dashboard's browser test; best effort: the test skips
# with a message where it cannot be installed.
setup-browser: setup
	-@bash scripts/setup.sh browser || echo "setup: chromium not installed; the browser test will skip"

$(NATIVE)/CMakeCache.txt: | setup
	$(call configure,$(call preset))

build: setup $(NATIVE)/CMakeCache.txt
	cmake --build --preset $(call preset) -j $(JOBS)

$(RUN_TREE)/CMakeCache.txt: | setup-run
	$(call configure,$(call preset,run))

build-run: setup-run $(RUN_TREE)/CMakeCache.txt
	cmake --build --preset $(call preset,run) -j $(JOBS)

# The development backend on 127.0.0.1:8080 (VANTU_DEV_LISTEN=host:port
# for another) and the agent against it; ARGS go to the agent. Ctrl-C stops
# both, and make with status 0.
run: $(if $(filter $(RUN_TREE),$(BUILD)),build-run)
	bash scripts/run-dev.sh $(BUILD) $(ARGS)

# The format check, then the locks checked by clang, then the whole suite,
# then again under AddressSanitizer with UndefinedBehaviorSanitizer, then the
# threaded tests under ThreadSanitizer, then built for arm64 and run under its
# emulator; stops at the first failure. `make test-fast` is the suite alone.
test:
	$(MAKE) format-check
	$(MAKE) thread-safety
	$(MAKE) test-fast
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-arm64

test-fast: setup-browser build
	ctest --preset $(call preset) -j $(JOBS)

# The two .debs, in the run tree: $(RUN_TREE)/vantu-agent_<version>_<arch>.deb
# (the agent, vantu-collect and vantu-task-sign, the agent's systemd unit and
# options file) and $(RUN_TREE)/vantu-server_<version>_<arch>.deb (the
# server, its unit and options file). Building them needs Debian's packages
# alone (setup-run's): the npm tools are the tests' (the OpenAPI lint).
package: build-run
	cd $(RUN_TREE) && cpack -G DEB

# Every tree but the benchmarks' lives under build/.
clean:
	rm -rf build

# The project's C++ files as git tracks them, checked against .clang-format
# with Debian's clang-format (`make format` rewrites them in place).
FORMAT_FILES = $(shell git ls-files -- 'src/*.cc' 'src/*.h' 'tools/*.cc' 'tools/*.h' \
  'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h')
# (Without files clang-format would read standard input.)
NO_FORMAT_FILES = { echo "format: git lists no C++ files here (not a git checkout?)" >&2; exit 1; }
format-check: setup
	@$(if $(FORMAT_FILES),,$(NO_FORMAT_FILES))
	@clang-format --dry-run --Werror $(FORMAT_FILES) || \
	  { echo "format-check: not clang-format clean (above); make format fixes it" >&2; exit 1; }

format: setup
	@$(if $(FORMAT_FILES),,$(NO_FORMAT_FILES))
	clang-format -i $(FORMAT_FILES)

# The libraries (src/ and the server's) compiled by clang 16 with
# -Wthread-safety and warnings as errors, in a tree of its own (the
# thread-safety preset; nothing is linked): a member GUARDED_BY a Mutex
# touched without it, a REQUIRES function called without it or a lock left
# held fails the step. Clang 16, as libstdc++ 12's <expected> is beyond 14.
thread-safety: setup
	$(call configure,thread-safety)
	cmake --build --preset thread-safety -j $(JOBS)

# The checks of .clang-tidy over the project's sources (src, tools, tests,
# bench, and the headers they include) with the native tree's compile
# commands; a finding fails. clang-tidy 16: 14, Debian's default, cannot
# parse libstdc++ 12's <expected>. Not part of `make test`.
TIDY_FILES := '^$(CURDIR)/(src|tools|tests|bench)/'
lint: setup $(NATIVE)/CMakeCache.txt
	@bash scripts/setup.sh lint
	run-clang-tidy-16 -clang-tidy-binary clang-tidy-16 -quiet -p $(NATIVE) -j $(JOBS) \
	  -header-filter=$(TIDY_FILES) $(TIDY_FILES)

# Benchmarks and the side-by-side comparison with ss, df and node_exporter, in
# an optimised build of its own; not part of `make test`.
.PHONY: bench
bench: setup
	@bash scripts/setup.sh bench
	$(call configure,bench)
	cmake --build --preset bench -j $(JOBS)
	bash bench/compare.sh build-bench

# Sanitizer builds (the asan and tsan presets): -O1 and line tables only, no
# benchmarks. Any report fails the test that made it (the agent binary the
# tests start inherits the options, which the presets set).
# ThreadSanitizer needs a fixed address layout on kernels with many mmap
# random bits ("unexpected memory mapping"); setarch -R gives it one.
NO_ASLR := $(shell setarch -R true >/dev/null 2>&1 && echo setarch -R)

test-asan: setup-browser
	$(call configure,$(call preset,asan))
	cmake --build --preset $(call preset,asan) -j $(JOBS)
	ctest --preset $(call preset,asan) -j $(JOBS)

# The tsan preset builds the tests that run two threads, the logger, the run
# context, the HTTP pool and child-process plumbing; the pure parsers and the
# dashboard are left out. Single-threaded decoding of huge bodies
# (PollDecodeTest.HugeBodies, PollBody.FiftyMegabytes) is left to the ASan
# run: under TSan it only costs time.
test-tsan: setup
	$(call configure,$(call preset,tsan))
	cmake --build --preset $(call preset,tsan) -j $(JOBS)
	$(NO_ASLR) ctest --preset $(call preset,tsan) -j $(JOBS)

# The arm64 build (the arm64 preset): Debian's cross toolchain and arm64
# libraries (multiarch), in a tree of its own with the cross settings of
# cmake/aarch64-linux-gnu.cmake; libcurl's source is the native tree's. No
# benchmarks. Its tests run under qemu-aarch64-static, and its vantu-collect
# must print what the native one prints for the same fixture /proc tree.
ARM64_BUILD := $(NATIVE)/arm64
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
# a failed exec (or a failed open of a file given as standard input) looks
# like a child that exited with status 127.
ARM64_EXCLUDE += ChildProcessTest.StartFailure
ARM64_EXCLUDE += ChildProcessTest.MissingInputFileIsAStartFailure
# For the same reason a spawn is never held up in its child's open() there:
# the parent goes on at once, so the held spawn this test needs never happens.
ARM64_EXCLUDE += ChildProcessTest.DeadlineDuringAHeldSpawnHoldsNoOtherDeadline
# The limits it sets bind the emulator too, which starts threads of its own
# and dies (SIGABRT, "qemu_thread_create") under the stack and address-space
# limits before the agent runs. The signal setup's errors are also checked in
# process (SignalCancellerTest).
ARM64_EXCLUDE += RunTest.SetupFailuresEndWithOneLineOnStandardError
# The same for the thread limits of these two: the emulator's own threads
# count against them, and it dies when it cannot start one.
ARM64_EXCLUDE += RunTest.TimedTaskUnderTheTightestThreadLimitFailsAndTheAgentGoesOn
ARM64_EXCLUDE += ContextTest.DeadlineWithoutATimerThreadEndsAtOnceWithTheCause
empty :=
space := $(empty) $(empty)

setup-arm64: setup
	@bash scripts/setup.sh arm64

# The cross build's packages with setup-run's, without the tests' npm tools.
setup-arm64-run: setup-run
	@bash scripts/setup.sh run arm64

arm64_build = $(call configure,$(call preset,arm64)) && \
  cmake --build --preset $(call preset,arm64) -j $(JOBS)

arm64-build: setup-arm64
	$(arm64_build)

# $(ARM64_BUILD)/vantu-agent_<version>_arm64.deb and
# $(ARM64_BUILD)/vantu-server_<version>_arm64.deb, without the npm registry.
package-arm64: setup-arm64-run
	$(arm64_build)
	cd $(ARM64_BUILD) && cpack -G DEB

test-arm64: build arm64-build
	ctest --preset $(call preset,arm64) -j $(JOBS) -E '^($(subst $(space),|,$(strip $(ARM64_EXCLUDE))))$$'

# libFuzzer targets in a clang build with ASan and UBSan (the fuzz preset),
# each run for FUZZ_SECONDS; a finding fails. Not part of `make test`.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/setup.sh fuzz
	$(call configure,fuzz)
	cmake --build --preset fuzz -j $(JOBS)
	bash tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# The agent for SOAK_SECONDS (default 600) at a one-second interval against a
# flaky loopback backend; fails when descriptors, threads or memory grow.
soak: build
	bash scripts/soak.sh $(NATIVE)/vantu-agent

# Front door: every target installs what is missing first (scripts/setup).
BUILD_DIR   ?= build
BENCH_DIR   ?= build-bench
TSAN_DIR    ?= build-tsan
FUZZ_DIR    ?= build-fuzz
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=

PREFIX      ?= /opt/korvalis

.PHONY: all setup build service run install uninstall test update-golden tsan fuzz fuzz-build bench bench-build \
        bench-peers ui-test clean

all: build

setup:
	@bash scripts/setup

# The test build compiles the benchmark programs too (on the same libraries) and smoke-runs each
# once (label bench_smoke), so a change that breaks one fails `make test`. Configured again when
# this file changes, so an older build folder takes the setting up.
$(BUILD_DIR)/build.ninja: Makefile | setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIS_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@touch $@

build: setup $(BUILD_DIR)/build.ninja
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# What the service needs to run, and no test or benchmark: the service, its sensor sidecar and
# the web UI copied beside them, and the tool that prints its systemd unit for the install.
SERVICE_TARGETS = KorvalisService KorvalisLHMService korvalis_webui korvalis_service_unit
service: setup $(BUILD_DIR)/build.ninja
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(SERVICE_TARGETS)

# Runs the service in the foreground on this machine's real data; Ctrl-C stops it.
run: service
	@mkdir -p $(BUILD_DIR)/programdata
	@env PROGRAMDATA=$(abspath $(BUILD_DIR)/programdata) KORVALIS_SERVICE=KorvalisService \
	  DEV_VERBOSE_CONSOLE=$${DEV_VERBOSE_CONSOLE:-0} $(BUILD_DIR)/bin/KorvalisService

# The service under PREFIX (programs stripped, the web UI, the README), registered and started as
# a system service (scripts/system_service); with DESTDIR the files and the systemd unit
# (lib/systemd/system) are only staged below it, as a package carries them; with DEBUG_DIR the
# programs' debug information is kept there. Under sudo the build runs as the user who owns the
# build folder, so no root-owned files are left in the checkout.
install:
	@owner=$$(stat -c %U $(BUILD_DIR) 2>/dev/null || stat -c %U .); \
	if [ "$$(id -u)" = 0 ] && [ -n "$${SUDO_USER:-}" ] && [ "$$owner" = "$$SUDO_USER" ]; then \
	  sudo -u "$$SUDO_USER" -- $(MAKE) --no-print-directory service BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)"; \
	else \
	  $(MAKE) --no-print-directory service BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)"; \
	fi
	@DESTDIR="$(DESTDIR)" DEBUG_DIR="$(DEBUG_DIR)" bash scripts/system_service install $(BUILD_DIR) $(PREFIX)

# Stops and unregisters the service and removes its files; the data folder stays unless PURGE=1.
uninstall:
	@DESTDIR="$(DESTDIR)" PURGE="$(PURGE)" bash scripts/system_service uninstall $(PREFIX)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

# Rewrites the golden files of the fixture machines (sidecar replies, telemetry, inventory and
# software JSON) from what the code produces now; review the diff before committing it.
update-golden: build
	@cd $(BUILD_DIR) && KORVALIS_UPDATE_GOLDEN=1 ctest -R 'GoldenReplyTest|MachineGolden' --output-on-failure

# The threaded suites (engine, decisions and models, database queue, HTTP, gRPC, updater) under
# ThreadSanitizer, in a build folder of their own. Not part of CI: several times slower.
empty :=
space := $(empty) $(empty)
TSAN_SUITES = korvalis_che_engine_tests korvalis_che_memory_tests korvalis_che_sequence_tests \
              korvalis_che_decisions_tests korvalis_che_persistence_tests korvalis_che_cloud_tests \
              korvalis_database_tests \
              korvalis_http_server_tests korvalis_telemetry_service_tests korvalis_updater_tests
# Left out: limits set for a normal build's speed (fifty streams flowing within 20 s and ending
# within the stop's grace time), which the sanitized stream handlers cannot keep.
TSAN_EXCLUDED = GrpcServerTest.FiftyStreamsAtOnceThenStop
# From the platform and shared suites: the helper starts and the logger, which every threaded
# suite above relies on.
TSAN_SHARED = RunAndCaptureTest ChildProcessTest LoggerTest
TSAN_ENV = TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 \
	  suppressions=$(abspath scripts/tsan.supp) $${TSAN_OPTIONS:-}"
tsan: setup
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALIS_BUILD_BENCH=OFF \
	  -DKORVALIS_SANITIZE_THREAD=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_SUITES) korvalis_platform_tests \
	  korvalis_shared_utils_tests
	@cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) \
	  -L '^($(subst $(space),|,$(strip $(TSAN_SUITES))))$$' \
	  -E '^($(subst $(space),|,$(strip $(TSAN_EXCLUDED))))$$'
	@cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) \
	  -R '^($(subst $(space),|,$(strip $(TSAN_SHARED))))\.'

# The libFuzzer targets of the parsers (fuzz/), built with clang and the address and
# undefined-behaviour sanitizers in a build folder of their own, each run for FUZZ_SECONDS (one
# after the other; FUZZ_TARGETS picks some by name, as "config dpkg_status"). Seeds come from
# the test fixtures and fuzz/regressions; the corpora grow in $(FUZZ_DIR)/corpus and findings
# land in $(FUZZ_DIR)/findings. The runs are not part of `make test`; the seed corpora are, replayed
# through each target's entry point without libFuzzer (label fuzz_corpus).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= http_request http_routes config dpkg_status smartctl_json proc_text sysfs_tree \
                sidecar_reply update_manifest package_archive lstm_model evolving_network \
                telemetry_conversions dns_reply
FUZZ_FLAGS   ?= -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
FUZZ_CC      ?= clang-16
FUZZ_CXX     ?= clang++-16
fuzz-build:
	@bash scripts/setup fuzz
	@CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
	  -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" \
	  -DKORVALIS_BUILD_FUZZ=ON -DKORVALIS_BUILD_TESTS=OFF -DKORVALIS_BUILD_BENCH=OFF \
	  -DKORVALIS_WERROR=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	@bash fuzz/seeds.sh $(CURDIR) $(FUZZ_DIR)/fuzz $(FUZZ_DIR)/seeds

# The targets that read files write them to a scratch folder under TMPDIR: /dev/shm when there is
# one keeps the runs from waiting on the disk.
fuzz: fuzz-build
	@set -e; tmp=/dev/shm; [ -d $$tmp ] && [ -w $$tmp ] || tmp=$${TMPDIR:-/tmp}; \
	symbolizer=$$(command -v llvm-symbolizer || true); \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/findings; \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  TMPDIR=$$tmp ASAN_SYMBOLIZER_PATH=$$symbolizer ASAN_OPTIONS=detect_leaks=1 \
	    UBSAN_OPTIONS=print_stacktrace=1 $(FUZZ_DIR)/fuzz/$${t}_fuzz $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=$(FUZZ_DIR)/findings/$$t- $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/seeds/$$t \
	    2>$(FUZZ_DIR)/findings/$$t.log || { tail -40 $(FUZZ_DIR)/findings/$$t.log; exit 1; }; \
	  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units' $(FUZZ_DIR)/findings/$$t.log; \
	done

bench-build: setup
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALIS_BUILD_TESTS=OFF -DKORVALIS_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)

# The project's own benchmarks: Google Benchmark programs and the loopback HTTP load.
bench: bench-build
	@set -e; for b in $(BENCH_DIR)/bench/*; do \
	  if [ -x "$$b" ] && [ -f "$$b" ]; then echo "== $$(basename $$b)"; "$$b"; fi; \
	done
	@bash bench/http_bench.sh $(BENCH_DIR)

# The whole service side by side with node_exporter in one run: idle, dashboard open, 1,000
# extra processes, 50,000 established TCP connections (in a network namespace the bench makes,
# then in the service's own), 300 short-lived programs a minute, and RSS under load. Installs the
# Debian packages prometheus-node-exporter and wrk when missing (their services are kept from
# starting); with the default 180 s windows it runs for about 45 minutes (WINDOW=60 for a
# shorter look).
bench-peers: bench-build
	@bash bench/service_vs_peers.sh $(BENCH_DIR)

ui-test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -L ui

clean:
	@rm -rf $(BUILD_DIR) $(BENCH_DIR) $(TSAN_DIR) $(FUZZ_DIR)

# make setup - install what the build needs (Debian packages: needs root or sudo)
# make run   - set up the machine, build the programs and start KelmoZib
# make test  - set up the machine, build everything (the benchmarks too, not run) and run every test, then build the libraries
#              that read outside bytes with sanitizers and run their tests
BUILD_DIR ?= build/main
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
# Many tests wait on child processes, sockets and disks more than they compute: at least eight
# run side by side, also on a machine with fewer cores.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 8 ] && n=8; echo $$n)

# The libraries that read bytes from outside (the media module's frame, artwork and picture
# decoding and probes, file sniffing, the encrypted-file readers) are built a second time with
# AddressSanitizer and UndefinedBehaviorSanitizer, and their test binaries run there; only those
# binaries and what they link are built in that folder.
SANITIZE_DIR ?= build/sanitize
SANITIZE_TESTS ?= platform_media_test fs_support_test e2e_core_test
SANITIZE_LABELS = ^($(subst $(eval) ,|,$(strip $(SANITIZE_TESTS))))$$
# Leak reports are off: libvips, GLib and FFmpeg keep process-wide tables until the process ends.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
               UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all setup configure build programs run test test-sanitized sanitized-tests bench clean

all: build

setup:
	scripts/setup

# The benchmarks are built with everything else (not run), so a changed signature cannot break
# them unseen; `make bench` builds them alone with full optimisation.
configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKZ_BUILD_BENCH=ON $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The programs and the modules they load, without the test binaries.
programs: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kz_programs

run: programs
	$(BUILD_DIR)/bin/kelmozib $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)
	$(MAKE) --no-print-directory sanitized-tests

# The sanitized half of `make test` alone.
test-sanitized: setup
	$(MAKE) --no-print-directory sanitized-tests

sanitized-tests:
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKZ_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target $(SANITIZE_TESTS)
	cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ctest --output-on-failure -j $(TEST_JOBS) -L '$(SANITIZE_LABELS)'

bench: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKZ_BUILD_BENCH=ON -DKZ_BUILD_TESTS=OFF
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

# make setup - install what the build needs (Debian packages: needs root or sudo)
# make run   - set up the machine, build the programs and start KelmoZib
# make test  - set up the machine, build everything and run every test
BUILD_DIR ?= build/main
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
JOBS ?= $(shell nproc)
# Many tests wait on child processes, sockets and disks more than they compute: at least eight
# run side by side, also on a machine with fewer cores.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 8 ] && n=8; echo $$n)

.PHONY: all setup configure build programs run test bench clean

all: build

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The programs and the modules they load, without the test binaries.
programs: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kz_programs

run: programs
	$(BUILD_DIR)/bin/kelmozib $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

bench: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKZ_BUILD_BENCH=ON -DKZ_BUILD_TESTS=OFF
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

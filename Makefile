# The two commands the README promises: `make run` and `make test`.
# Both install what is missing first, so they work on a fresh machine.

JOBS ?= $(shell nproc)
# Tests that mostly wait on servers and time-outs: CTest runs more of them than
# there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
ADDR ?= :8085
DATA ?= ./data

.PHONY: run test bench setup build build-asan format format-check clean

run: setup build
	./build/velmora -addr $(ADDR) -data $(DATA)

# The sanitizer build runs the C++ tests, and its server the browser tests:
# one build for both, and the browser tests run the server under the
# sanitizers too.
test: setup build-asan format-check
	ctest --test-dir build-asan --output-on-failure -j $(TEST_JOBS) --timeout 600
	cd web && npm test
	VELMORA_BINARY=build-asan/velmora VELMORA_ARTIFACTS=build-asan/test-artifacts ./tests/e2e/run.sh

bench: setup build
	cmake --build build -j $(JOBS) --target benchmarks
	./scripts/bench

setup:
	./scripts/setup

# Every compile goes through ccache, keyed on paths relative to the checkout, so
# a clone in another folder on the same machine reuses what this one compiled.
# The settings ride in the launcher, so `cmake --build` alone keeps them too.
CCACHE = /usr/bin/env;CCACHE_BASEDIR=$(CURDIR);CCACHE_NOHASHDIR=true;CCACHE_MAXSIZE=20G;ccache
LAUNCHER = "-DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)" "-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)"

# Line tables (-g1) give profiles and crash traces their files and lines; full
# debug information would cost a quarter more compile time.
build:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" $(LAUNCHER)
	cmake --build build -j $(JOBS) --target velmora

# Line tables are all a sanitizer's stack traces need; full debug information
# would cost a third more compile time and the links.
build-asan:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=OFF -DVELMORA_BENCHES=OFF -DVELMORA_TEST_HOOKS=ON $(LAUNCHER)
	cmake --build build-asan -j $(JOBS)

FORMAT_FILES = $(shell git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run -Werror $(FORMAT_FILES)

clean:
	rm -rf build build-asan

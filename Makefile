# The two commands the README promises: `make run` and `make test`.
# Both install what is missing first, so they work on a fresh machine.

JOBS ?= $(shell nproc)
# Tests that mostly wait on servers and time-outs: CTest runs more of them than
# there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
ADDR ?= :8085
DATA ?= ./data

.PHONY: run test bench setup build build-asan format format-check clean

run: setup build
	./build/velmora -addr $(ADDR) -data $(DATA)

test: setup build build-asan format-check
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 600
	cd web && npm test
	./tests/e2e/run.sh

bench: setup build
	cmake --build build -j $(JOBS) --target benchmarks
	./scripts/bench

setup:
	./scripts/setup

# Every compile goes through ccache, keyed on paths relative to the checkout, so
# a clone in another folder on the same machine reuses what this one compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_MAXSIZE ?= 20G
LAUNCHER = -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

build:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)
	cmake --build build -j $(JOBS) --target velmora

build-asan:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=OFF -DVELMORA_BENCHES=OFF -DVELMORA_TEST_HOOKS=ON $(LAUNCHER)
	cmake --build build-asan -j $(JOBS)

FORMAT_FILES = $(shell git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run -Werror $(FORMAT_FILES)

clean:
	rm -rf build build-asan

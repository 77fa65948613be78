# The two commands the README promises: `make run` and `make test`.
# Both install what is missing first, so they work on a fresh machine.

JOBS ?= $(shell nproc)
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

build:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-asan:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=OFF -DVELMORA_BENCHES=OFF
	cmake --build build-asan -j $(JOBS)

FORMAT_FILES = $(shell git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')

format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run -Werror $(FORMAT_FILES)

clean:
	rm -rf build build-asan

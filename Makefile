# The project's entry points. `make test` and `make demo` work on a fresh machine.
SHELL := /bin/bash
NPROC := $(shell nproc)
# ctest runs half as many entries again as there are cores: the entries wait
# on their host processes, files and GPU passes for about a fifth of their
# time, which the extra entries fill (docs/development.md, CI time).
TEST_JOBS ?= $(shell n=$(NPROC); echo $$(( n + n / 2 )))
# The sanitizer build compiles half as many units again as there are cores as
# well: on two cores at two jobs they stood idle a fifth of the build (30 min
# against 37 on the same CPU-seconds); no more units than the memory holds at
# 1.6 GB each (the largest unit's peak, `test_lib` in one batch, is 1.5 GB),
# and never fewer than cores.
BUILD_JOBS ?= $(shell n=$(NPROC); m=$$(awk '/^MemAvailable:/ {print int($$2 / 1600000)}' /proc/meminfo); \
	j=$$(( n + n / 2 )); [ "$$j" -gt "$${m:-$$j}" ] && j=$$m; [ "$$j" -lt "$$n" ] && j=$$n; echo $$j)
GENERATOR := -G Ninja
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_COMPILERCHECK := content

ASAN_DIR := build/asan
TSAN_DIR := build/tsan
REL_DIR := build/release
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps asan-compiler build test test-tsan bench fuzz demo models clean

all: build

deps:
	@scripts/install-deps.sh

# The build `make test` uses (and CI): sanitizers, and warnings as errors,
# compiled with clang, about a third less compile time than g++
# (docs/development.md, CI time). `make build ASAN_COMPILER=gcc` compiles it
# with g++; a build folder configured with the other compiler is configured
# afresh. Release, demo, benchmarks and models stay on g++.
ASAN_COMPILER ?= clang
ifeq ($(ASAN_COMPILER),clang)
ASAN_ENV := CC=clang CXX=clang++
ASAN_CXX_PATTERN := clang\+\+
else
ASAN_ENV :=
ASAN_CXX_PATTERN := (c|g)\+\+
endif

$(ASAN_DIR)/build.ninja:
	$(ASAN_ENV) cmake -S . -B $(ASAN_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTALVOREN_SANITIZE=address,undefined -DTALVOREN_WERROR=ON

build: deps asan-compiler $(ASAN_DIR)/build.ninja
	@grep -q '^TALVOREN_WERROR:BOOL=ON' $(ASAN_DIR)/CMakeCache.txt || cmake $(ASAN_DIR) -DTALVOREN_WERROR=ON >/dev/null
	cmake --build $(ASAN_DIR) -j $(BUILD_JOBS)

asan-compiler:
	@if [ -f $(ASAN_DIR)/CMakeCache.txt ] && ! grep -Eq '^CMAKE_CXX_COMPILER:[A-Z]*=.*/$(ASAN_CXX_PATTERN)$$' $(ASAN_DIR)/CMakeCache.txt; then \
		echo "$(ASAN_DIR) was configured with another compiler: configuring it for $(ASAN_COMPILER)"; \
		rm -rf $(ASAN_DIR)/CMakeCache.txt $(ASAN_DIR)/CMakeFiles $(ASAN_DIR)/build.ninja; fi

# Tests whose sample file is missing are skipped (README: Sample data); the
# lines after ctest's summary say which files they wanted.
test: build
	@status=0; (cd $(ASAN_DIR) && TALVOREN_REQUIRE_GL=$${TALVOREN_REQUIRE_GL:-$$( [ "$$CI" = true ] && echo 1 || echo 0 )} \
		TALVOREN_REQUIRE_OPENCL=$${TALVOREN_REQUIRE_OPENCL:-$$( [ "$$CI" = true ] && echo 1 || echo 0 )} \
		ctest --output-on-failure -j $(TEST_JOBS)) || status=$$?; \
	[ "$$TALVOREN_REQUIRE_SAMPLE_DATA" = 1 ] || grep -h '^Sample file .* not found in TALVOREN_SAMPLE_DATA' $(ASAN_DIR)/Testing/Temporary/LastTest.log 2>/dev/null \
		| sort | uniq -c | sed 's/^ *\([0-9]*\) /Skipped \1 test(s): /'; \
	exit $$status

test-tsan: deps
	cmake -S . -B $(TSAN_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOREN_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(NPROC)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(NPROC) -L concurrency

bench: deps
	cmake -S . -B $(REL_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DTALVOREN_BUILD_BENCH=ON -DTALVOREN_BUILD_TESTS=OFF
	cmake --build $(REL_DIR) -j $(NPROC)
	@for b in $(REL_DIR)/bin/bench_*; do echo "== $$b"; $$b || exit 1; done

# The fuzzers get the tests' leak suppressions: third-party libraries only
# (fontconfig's cache, Mesa), never the project's own code.
fuzz:
	@scripts/install-deps.sh --fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTALVOREN_BUILD_FUZZ=ON -DTALVOREN_BUILD_TESTS=OFF -DTALVOREN_SANITIZE=address,undefined
	cmake --build $(FUZZ_DIR) -j $(NPROC)
	@set -o pipefail; for f in $(FUZZ_DIR)/bin/fuzz_*; do \
		name=$$(basename $$f); mkdir -p $(FUZZ_DIR)/corpus/$$name; \
		echo "== $$name for $(FUZZ_SECONDS) s"; \
		seeds=fuzz/corpus/$$name; [ -d $$seeds ] || seeds=; \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
		$$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/$$name- \
			$(FUZZ_DIR)/corpus/$$name $$seeds 2>&1 | tail -5 || exit 1; \
	done

# The Release build of `make bench` (same settings, so neither rebuilds the
# other's work), only what the README's commands run: `talvoren-runtime`
# (the host, the demo's data tool, every plug-in and module).
demo: deps
	cmake -S . -B $(REL_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DTALVOREN_BUILD_BENCH=ON -DTALVOREN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(REL_DIR) -j $(NPROC) --target talvoren-runtime
	@scripts/demo.sh $(REL_DIR) demo-output

# Trains every learned model again from its fixed seed, each on one thread,
# all at once, and rewrites us/resources/models/; `make models MODELS="bone
# weighting"` only the named ones (docs/formats.md, "Model files and `make models`").
MODELS ?=
models: deps
	@scripts/make-models.sh $(REL_DIR) $(MODELS)

clean:
	rm -rf build

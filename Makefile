# Plexora-Pro. `make run` and `make test` do the whole set-up on a fresh
# Debian 12 machine; the other targets are for day-to-day work.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
RELEASE_BUILD ?= build-release
TIDY_BUILD ?= build-tidy
TSAN_BUILD ?= build-tsan
PORT ?=
PREFIX ?= /usr/local
# Warnings are errors in the builds `make test` makes (CI's); OFF elsewhere, so
# that a new compiler's new warning does not stop a developer's `make run`.
WERROR ?= OFF

.PHONY: all deps test-deps build asan fuzz fuzz-build run test checks bench soak faults format format-check \
	lint check-includes tidy tsan clean install

all: build

deps:
	@scripts/install-deps.sh

test-deps:
	@scripts/install-deps.sh --test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXORA_TESTS=OFF -DPLEXORA_BENCH=OFF

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target plexora docserver

asan: test-deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLEXORA_SANITIZE=ON -DPLEXORA_BENCH=OFF \
	  -DPLEXORA_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The fuzz targets, then the differential random tester against a real
# RethinkDB (PLEXORA_TEST_RETHINKDB) for PLEXORA_FUZZ_SECONDS, seeded at random.
fuzz: fuzz-build build
	@PLEXORA_FUZZ_SECONDS=$${PLEXORA_FUZZ_SECONDS:-300} DOCSERVER_BIN=$(abspath $(BUILD))/docserver \
	  node tests/node/differential_random.mjs

fuzz-build: test-deps
	CXX=clang++-14 CC=clang-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXORA_FUZZ=ON -DPLEXORA_WERROR=$(WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Starts the document server when nothing answers on 127.0.0.1:28015 and
# stops it, by PID, when the web server ends.
run: build
	@scripts/run.sh $(BUILD)

# The executables, the assets under $(PREFIX)/share/plexora and the systemd
# units; DESTDIR puts it all under a staging root.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The checks come first: they take seconds and need no build.
test: WERROR = ON
test: test-deps checks asan fuzz-build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXORA_TESTS=ON -DPLEXORA_BENCH=ON \
	  -DPLEXORA_WERROR=$(WERROR) -DPLEXORA_ASAN_DIR=$(abspath $(ASAN_BUILD)) -DPLEXORA_FUZZ_DIR=$(abspath $(FUZZ_BUILD))
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && { ctest --output-on-failure -j $(JOBS) --timeout 900; status=$$?; \
	  $(CURDIR)/scripts/skip-reasons.sh .; exit $$status; }

# The C++ suites (every gtest case, one process each, as in `make test`) on a
# ThreadSanitizer build, which also builds the servers they start.
tsan: test-deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXORA_TSAN=ON -DPLEXORA_BENCH=OFF \
	  -DPLEXORA_WERROR=$(WERROR)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 \
	  suppressions=$(CURDIR)/tests/tsan.supp $${TSAN_OPTIONS:-}" \
	  ctest -j $(JOBS) --output-on-failure --timeout 900 -R '^[a-z]+\.[A-Z]'

# Every load row in one go on the release build; writes bench/RESULTS.md.
bench: test-deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLEXORA_TESTS=OFF -DPLEXORA_BENCH=ON
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	@bench/run_all.sh $(RELEASE_BUILD)

# Long runs of the harness in tests/soak (the short ones are in `make test`):
# mixed traffic at 256 connections for SOAK_SECONDS, and the fault runs.
SOAK_SECONDS ?= 600
soak: build
	BUILD=$(BUILD) node tests/soak/harness.mjs soak --seconds $(SOAK_SECONDS) --connections 256

faults: build
	BUILD=$(BUILD) node tests/soak/harness.mjs faults

# Source checks that need no build: the layout of the C++ (clang-format), the
# include direction of src/ and docserver/ against CMakeLists.txt, ESLint on
# the app and the JavaScript tests, and clang-tidy (about 80 s on 2 cores).
checks: format-check check-includes lint tidy

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

check-includes:
	@scripts/check-includes.py

lint: test-deps
	node_modules/.bin/eslint --max-warnings 0 public/app tests/node tests/browser tests/soak

# clang-tidy with the checks of .clang-tidy on every .cpp of src/ and
# docserver/. It reads the compile commands of a clang configuration of its
# own (no build; the GCC tree's precompiled headers mean nothing to clang).
tidy: test-deps
	CXX=clang++-14 CC=clang-14 cmake -S . -B $(TIDY_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DPLEXORA_TESTS=OFF -DPLEXORA_BENCH=OFF >/dev/null
	run-clang-tidy-14 -p $(TIDY_BUILD) -j $(JOBS) -quiet '^$(CURDIR)/(src|docserver)/.*\.cpp$$'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD) $(TIDY_BUILD) $(TSAN_BUILD)

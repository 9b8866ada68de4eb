# Two commands: `make run` builds everything and runs the host on loopback
# with its microservices and plugins beside it; `make test` builds and runs
# every test through CTest. Both install missing Debian packages first.
BUILD ?= build
STAGE ?= $(BUILD)/stage
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
HOST_ARGS ?=
# Warnings as errors (QUARN_WERROR) in the builds CI runs; a plain `make run`
# leaves the option as the build folder has it (OFF in a fresh one), so a
# newer compiler's new warning never stops a user. WERROR=OFF turns it off
# for the CI targets too.
werror = $(if $(WERROR),-DQUARN_WERROR=$(WERROR))

.PHONY: all deps configure build test run stage clean test-asan test-tsan fuzz windows-test thread-safety \
	format format-check ci

all: build

deps:
	@tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(werror) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# (A WERROR given on the command line wins over this.)
test test-asan test-tsan fuzz windows-test thread-safety: WERROR = ON

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

stage: build
	cmake --install $(BUILD) --prefix $(abspath $(STAGE))

run: stage
	$(abspath $(STAGE))/bin/quarn-host $(HOST_ARGS)

# The suite again under AddressSanitizer+UndefinedBehaviorSanitizer, and
# under ThreadSanitizer; the sanitizers' runtime options and the few
# suppressions (each for a report inside POCO) are in tools/sanitizers/.
test-asan: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=address -DQUARN_BUILD_BENCH=OFF $(werror)
	cmake --build $(BUILD)-asan -j$(JOBS)
	. tools/sanitizers/env.sh && ctest --test-dir $(BUILD)-asan --output-on-failure -j$(JOBS) -LE fuzz

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=thread -DQUARN_BUILD_BENCH=OFF $(werror)
	cmake --build $(BUILD)-tsan -j$(JOBS)
	. tools/sanitizers/env.sh && ctest --test-dir $(BUILD)-tsan --output-on-failure -j$(JOBS) -LE fuzz

# libFuzzer (clang) over each fuzz target, FUZZ_SECONDS each, from the
# committed seed corpus; a crash, leak or sanitizer report fails it.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= fuzz_request_params fuzz_report fuzz_message fuzz_http_request fuzz_pe_imports fuzz_elf_layout
fuzz: deps
	@tools/install-deps.sh clang:clang libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_FUZZ=ON \
		-DQUARN_FUZZ_SECONDS=$(FUZZ_SECONDS) -DQUARN_BUILD_BENCH=OFF -DQUARN_BUILD_EXAMPLES=OFF $(werror)
	cmake --build $(BUILD)-fuzz -j$(JOBS) --target $(FUZZ_TARGETS)
	. tools/sanitizers/env.sh && ctest --test-dir $(BUILD)-fuzz --output-on-failure -j$(JOBS) -L fuzz

# The Windows side: MinGW-w64 and Wine from Debian when missing, POCO and
# GoogleTest cross-built once into ~/.cache/quarn, the cross build in
# $(BUILD)-win and the whole suite under Wine through CTest.
windows-test:
	BUILD=$(abspath $(BUILD))-win JOBS=$(JOBS) BUILD_TYPE=$(BUILD_TYPE) QUARN_WERROR=$(WERROR) \
		tools/windows/build-and-test.sh

# Clang's thread-safety analysis over the libraries, the host, the examples
# and the tests: a member read or written without the lock that guards it,
# or a *Locked function called without its lock, fails the build. Builds
# only; the other stages run the tests.
TSA_FLAGS ?= -Wthread-safety -Wthread-safety-beta -Werror=thread-safety -Werror=thread-safety-beta
thread-safety: deps
	@tools/install-deps.sh clang:clang
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-tsa -DCMAKE_BUILD_TYPE=Debug -DQUARN_BUILD_BENCH=OFF \
		-DCMAKE_CXX_FLAGS="$(TSA_FLAGS)" $(werror)
	cmake --build $(BUILD)-tsa -j$(JOBS)

# The house style (.clang-format): `make format` applies it to every tracked
# *.h/*.cpp, `make format-check` fails where a file is not in it.
format:
	@tools/format.sh

format-check:
	@tools/format.sh --check

# Everything CI runs.
ci: test format-check thread-safety test-asan test-tsan fuzz windows-test

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-win $(BUILD)-tsa

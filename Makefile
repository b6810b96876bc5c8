# Commands of the project (see README.md).
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS  = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-toolchain.cmake
# Ninja where the machine has it (install-deps installs it): a build with
# nothing to do then costs a fraction of a second.
GENERATOR   = $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
# A build folder is configured once; after that the build itself configures
# again whenever a CMakeLists.txt changes, so a command with nothing to do
# does not pay for a configure step.
configure   = [ -f $(1)/build.ninja ] || [ -f $(1)/Makefile ] || cmake $(GENERATOR) -S . -B $(1) $(2) $(CMAKE_ARGS)

.PHONY: all deps build run test check-asan check-tsan bench fuzz clean

all: build

deps:
	@sh scripts/install-deps

build: deps
	@$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS)

# Builds only what the machine runs: tvsim, which depends on every image
# the machines load (tools/tvsim/CMakeLists.txt), not the tests; runs it
# through its launcher $(BUILD)/tvsim, which the commands it suggests name.
run: deps
	@$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS) --target tvsim
	$(BUILD)/tvsim run

# The benchmarks' native peers are fetched too, so that the test that
# compiles the native benchmarks builds every one of them.
test: build
	@sh scripts/install-deps --bench-peers
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check-asan: deps
	@$(call configure,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=Debug -DTV_SANITIZE=ON)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The threaded code built natively (x86-64) with ThreadSanitizer and its
# threaded tests run: any data race fails them (cmake/tsan).
check-tsan: deps
	cmake -S cmake/tsan -B $(TSAN_BUILD)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Every mutation harness for FUZZ_SECONDS each on the sanitizer build; not
# part of test. Inputs that crash are kept under $(ASAN_BUILD)/fuzz/.
FUZZ_SECONDS ?= 25
fuzz: deps
	@$(call configure,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=Debug -DTV_SANITIZE=ON)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	python3 fuzz/run-fuzz.py $(CURDIR) $(ASAN_BUILD) $(FUZZ_SECONDS)

bench: build
	@sh scripts/install-deps --bench-peers
	@sh scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# Commands of the project (see README.md).
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS  = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386-toolchain.cmake

.PHONY: all deps build run test check-asan check-tsan bench fuzz clean

all: build

deps:
	@sh scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Builds only what the machine runs: tvsim, which depends on every image
# the machines load (tools/tvsim/CMakeLists.txt), not the tests; runs it
# through its launcher $(BUILD)/tvsim, which the commands it suggests name.
run: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target tvsim
	$(BUILD)/tvsim run

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTV_SANITIZE=ON $(CMAKE_ARGS)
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
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTV_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	python3 fuzz/run-fuzz.py $(CURDIR) $(ASAN_BUILD) $(FUZZ_SECONDS)

bench: build
	@sh scripts/install-deps --bench-peers
	@sh scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

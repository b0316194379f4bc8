# tarnwick: convenience targets around the CMake build.
#   make check   install missing build dependencies, build, run every test
#                (WERROR=ON makes the library's, executable's and plugins'
#                warnings errors)
#   make strict  the library, executable and plugins with clang and -Werror,
#                without tests (the second compiler's warnings)
#   make demo    build and run the agent against the demo endpoint
#   make asan    the test suite again under AddressSanitizer + UBSan
#   make bench   measure the hot paths against the tools people use instead
#   make fuzz    every fuzz target for FUZZ_SECONDS each (clang, ASan, UBSan)
#   make check-valgrind  the unit suite under valgrind memcheck
BUILD ?= build
CLANG_BUILD ?= build-clang
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
VALGRIND_BUILD ?= build-valgrind
FUZZ_SECONDS ?= 600
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= OFF

# make and the build it drives say nothing of the folders they enter.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build check strict demo asan fuzz check-valgrind bench install clean

all: build

deps:
	@sh scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) -DTW_WERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

check: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

strict: deps
	CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DTW_TESTS=OFF -DTW_WERROR=ON
	cmake --build $(CLANG_BUILD) -j $(JOBS) --target tarnwick tarnwick_cli cli example

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTW_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz: deps
	@FUZZ_BUILD=$(FUZZ_BUILD) sh fuzz/run $(FUZZ_SECONDS)

check-valgrind: deps
	@sh scripts/check-valgrind.sh $(VALGRIND_BUILD)

demo: deps build
	@sh scripts/demo.sh $(BUILD)

bench: deps build
	@sh bench/run $(BUILD)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(CLANG_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(VALGRIND_BUILD)

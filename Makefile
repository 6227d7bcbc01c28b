# Thin wrapper around CMake + Ninja.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= script data_reader format
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLE    ?= examples/bilinear

.PHONY: all deps build run test asan tsan bench fuzz clean format-cases

all: build

# Installs from Debian's packages what the build, the tests and the plots need, when missing.
deps:
	@tools/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Runs the worked example in a scratch folder (its screen output shows once; the log holds the
# same and more) and draws its results (the arguments of tulm-plot are in the example's PLOT
# file). The exit status is the fit's, or tulm-plot's when the fit succeeded.
run: build
	@rm -rf $(BUILD)/run && mkdir -p $(BUILD)/run
	@cp -r $(EXAMPLE)/. $(BUILD)/run/
	@cd $(BUILD)/run && ../tulm $$(cat SCRIPT); status=$$?; \
	  echo "--- tulm ended with exit status $$status; the full log is $(BUILD)/run/TULM.LOG ---"; \
	  exit $$status
	@cd $(BUILD)/run && rm -rf plots && $(CURDIR)/tools/tulm-plot $$(cat PLOT) -o plots
	@echo "--- the pictures above are in $(BUILD)/run/plots ---"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTULM_SANITIZE=ON

asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS)

# The unit tests of the passes over the data values and of the loops over the factor elements under
# ThreadSanitizer, on several threads.
# g++'s OpenMP library is not instrumented, so this build uses clang 14 and its libomp, whose tool
# libarcher tells the sanitizer how the threads of a parallel region synchronise.
TSAN_TESTS ?= ChunkedPasses*:HotLayout*:DampingThreads*:ElementLoops*:ThreadedFit.AFitOfManyElements*
ARCHER = $$(dirname $$(readlink -f $$(command -v clang++-14)))/../lib/libarcher.so
$(TSAN_BUILD)/build.ninja: | deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(TSAN_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTULM_TSAN=ON

tsan: $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests
	OMP_TOOL_LIBRARIES=$(ARCHER) TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1" \
	  $(TSAN_BUILD)/unit_tests --gtest_filter='$(TSAN_TESTS)'

$(BENCH_BUILD)/build.ninja: | deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTULM_BENCH=ON

bench: $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/tulm_bench
	$(BENCH_BUILD)/tulm_fit_bench --dir=$(BENCH_BUILD)/fit-runs

# The fuzz targets (clang 14 with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer),
# each run for FUZZ_SECONDS on its corpus in $(FUZZ_BUILD)/fuzz/corpus, one after the other.
# A finding stops the run; its input is in $(FUZZ_BUILD)/fuzz/findings/<target>/.
$(FUZZ_BUILD)/build.ninja: | deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTULM_FUZZ=ON

fuzz: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	tests/fuzz/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Regenerates the format engine's reference table with gfortran (only this target needs it).
FORMAT_CASES_DIR = $(BUILD)/format-cases
format-cases:
	@mkdir -p $(FORMAT_CASES_DIR)
	gfortran -O1 -ffree-line-length-none -J $(FORMAT_CASES_DIR) -o $(FORMAT_CASES_DIR)/format_cases tests/tools/format_cases.f90
	cd $(FORMAT_CASES_DIR) && ./format_cases > cases.txt
	cp $(FORMAT_CASES_DIR)/cases.txt tests/unit/format/format_cases.txt

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)

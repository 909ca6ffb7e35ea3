# The two commands: `make run` and `make check`; `make sanitize` runs the suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)
CI_FLAG = $(if $(CI),ON,OFF)
CMAKE_FLAGS ?= -DQB_WERROR=$(CI_FLAG)

# The tests that serve miners, for the ThreadSanitizer run: the unit test programs of
# these folders (serving_tests in CMakeLists.txt builds the same; log/ for the writer
# thread every serving thread hands its lines to, base/ for the node's URL that every call
# reads), and the end-to-end tests matching the pattern.
SERVING_FOLDERS ?= stratum bridge pow node log base
SERVING_E2E_TESTS ?= ^e2e_test_(serve|stratum)

.PHONY: all deps build run check sanitize tsan clean

all: build

deps:
	@scripts/install-deps

CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
# Whether build folder $(1) is configured, and for this kind of build: with CI or without
# (warnings as errors, the fuzzer check). A folder configured otherwise is configured again.
configured_as_wanted = test -f $(1)/build.ninja && \
  grep -qs '^QB_WERROR:BOOL=$(CI_FLAG)$$' $(1)/CMakeCache.txt && \
  grep -qs '^QB_CI:INTERNAL=$(CI_FLAG)$$' $(1)/CMakeCache.txt

# Everything, the tests included (a build folder that make run configured gets them).
build: deps
	@{ $(call configured_as_wanted,$(BUILD_DIR)) && grep -qs '^QB_BUILD_TESTS:BOOL=ON' $(BUILD_DIR)/CMakeCache.txt; } || \
	  $(CONFIGURE) -B $(BUILD_DIR) -DQB_BUILD_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what serving needs; the bridge's arguments come in ARGS, e.g. ARGS="-c my.toml".
run:
	@scripts/install-deps --build-only
	@test -f $(BUILD_DIR)/CMakeCache.txt || $(CONFIGURE) -B $(BUILD_DIR) -DQB_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quorlan-bridge
	$(BUILD_DIR)/bin/quorlan-bridge $(ARGS)

check: build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 900 -j $(JOBS)

# Optimised (-O1, the engine -O2 as its tests are heavy); frame pointers keep the reports'
# stacks whole.
sanitize: deps
	@$(call configured_as_wanted,$(SANITIZE_DIR)) || $(CONFIGURE) -B $(SANITIZE_DIR) -DQB_SANITIZE=address,undefined
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ctest --output-on-failure --timeout 900 -j $(JOBS)

# The unit test programs run JOBS at a time, each into a log of its own; the logs are
# shown in order once all have ended.
tsan: deps
	@$(call configured_as_wanted,$(TSAN_DIR)) || $(CONFIGURE) -B $(TSAN_DIR) -DQB_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target serving_tests
	@rm -rf $(TSAN_DIR)/unit-logs && mkdir -p $(TSAN_DIR)/unit-logs
	status=0; logs=$(TSAN_DIR)/unit-logs; \
	tests=$$(for folder in $(SERVING_FOLDERS); do echo $(TSAN_DIR)/tests/$${folder}_*_test; done); \
	printf '%s\n' $$tests | xargs -n 1 -P $(JOBS) sh -c \
	  'name=$$(basename "$$1"); "$$1" --gtest_brief=1 > '"$$logs"'/$$name.log 2>&1 || touch '"$$logs"'/$$name.failed' sh; \
	for test in $$tests; do name=$$(basename $$test); echo "== $$test"; cat $$logs/$$name.log; \
	  if [ -e $$logs/$$name.failed ]; then echo "== $$test failed"; status=1; fi; done; \
	cd $(TSAN_DIR) && ctest --output-on-failure --timeout 900 -j $(JOBS) -R '$(SERVING_E2E_TESTS)' || status=1; \
	exit $$status

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR)

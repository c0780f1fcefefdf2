# The two commands of README.md: `make run` and `make test`.
BUILD  ?= build
PREFIX ?= $(CURDIR)/build/stage
JOBS   ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all deps build install run test test-asan test-tsan check-layers tidy clean

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) > /dev/null
	@cmake --build $(BUILD) -j$(JOBS)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX) > /dev/null

run: install
	@scripts/run-instance.sh $(PREFIX) $(CURDIR)/var

test: install
	@cd $(BUILD) && ARD_PREFIX=$(PREFIX) ctest --output-on-failure -j$(JOBS) --timeout 600 </dev/null

# The tests once more in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan), or with ThreadSanitizer
# (build/tsan); any sanitizer report fails them.
test-asan:
	@JOBS=$(JOBS) scripts/sanitizer-test.sh address

test-tsan:
	@JOBS=$(JOBS) scripts/sanitizer-test.sh thread

# Whether every include under src/ follows the order of the folders.
check-layers:
	@scripts/check-layers.py src

# clang-tidy with the checks of .clang-tidy over the build's sources.
tidy: build
	@JOBS=$(JOBS) scripts/tidy.sh

clean:
	rm -rf $(BUILD)

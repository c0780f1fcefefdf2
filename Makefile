# The two commands of README.md, `make run` and `make test`, and the Debian
# packages.
BUILD  ?= build
PREFIX ?= $(CURDIR)/build/stage
JOBS   ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all deps build install run test test-asan test-tsan check-layers check-format thread-safety tidy clean packages package-test

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DARD_BUILD_TESTS=ON > /dev/null
	@cmake --build $(BUILD) -j$(JOBS)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX) > /dev/null

# Only what it runs (the daemon, its companions, the client and the lab)
# and only the packages those need: no tests, benchmarks or browsers.
run:
	@scripts/deps.sh run
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DARD_BUILD_TESTS=OFF > /dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target runtime
	@cmake --install $(BUILD) --prefix $(PREFIX) > /dev/null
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

check-format:
	@scripts/check-format.sh

# The daemon built by clang with its lock annotations checked
# (-Wthread-safety; build/thread-safety); any finding fails the build.
thread-safety:
	@scripts/deps.sh clang
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)/thread-safety -DARD_THREAD_SAFETY=ON > /dev/null
	@cmake --build $(BUILD)/thread-safety -j$(JOBS) --target ardserver ARDserver

# clang-tidy with the checks of .clang-tidy over the build's sources.
tidy: build
	@JOBS=$(JOBS) scripts/tidy.sh

# The .deb files of the server, the client and the lab, in build/packages.
packages:
	@packaging/build-packages.sh $(CURDIR)/$(BUILD)/packages

# Builds, installs, tries, checks and purges the packages: it changes the
# machine, so it is not part of make test (CI runs it after make test).
package-test:
	@packaging/package-test.sh

clean:
	rm -rf $(BUILD)

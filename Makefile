# The two commands of README.md, `make run` and `make test`, and the Debian
# packages.
BUILD  ?= build
PREFIX ?= $(CURDIR)/build/stage
JOBS   ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: all deps build install run test clean packages package-test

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

# The .deb files of the server, the client and the lab, in build/packages.
packages:
	@packaging/build-packages.sh $(CURDIR)/$(BUILD)/packages

# Builds, installs, tries, checks and purges the packages: it changes the
# machine, so it is not part of make test (CI runs it after make test).
package-test:
	@packaging/package-test.sh

clean:
	rm -rf $(BUILD)

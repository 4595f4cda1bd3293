# Thin front door: `make run` builds and runs zor, `make check` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run check bench clean

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/demo $(BUILD)/zor

check: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

bench: build
	./scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD)

# Entry points of the README. `make run` builds and starts the server;
# `make test` installs what is missing, builds and runs every test.
BUILD ?= build
# `make run` builds the program alone, without tests and benchmarks.
RUN_BUILD ?= build-run
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run build test unit-test web-test deps test-deps clean

run: deps
	cmake -S . -B $(RUN_BUILD) -DCMAKE_BUILD_TYPE=Release -DTALLOWEN_TESTS=OFF -DTALLOWEN_BENCH=OFF
	cmake --build $(RUN_BUILD) -j $(JOBS) --target tallowen
	./$(RUN_BUILD)/tallowen

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

deps:
	./scripts/install-deps

test-deps:
	./scripts/install-deps --test

test: test-deps
	./scripts/test

clean:
	rm -rf $(BUILD) $(RUN_BUILD) build-asan build-tsa

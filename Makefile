# Entry points of the README. `make run` builds and starts the server;
# `make test` installs what is missing, builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run build test unit-test web-test deps test-deps clean

run: build
	./$(BUILD)/tallowen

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
	rm -rf $(BUILD) build-asan

# The README's contract: `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)

.PHONY: deps run test check bench release format

deps:
	scripts/install-deps

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: release
	build/release/ipv6-mapper

test: release
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

check: deps
	scripts/check

bench: deps
	scripts/bench

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# The README's contract: `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
# Building installs only what building needs; each target that needs more asks for it.
JOBS ?= $(shell nproc)

.PHONY: deps run test check bench release deb format

deps:
	scripts/install-deps

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: release
	build/release/ipv6-mapper

test: release
	scripts/install-deps --test
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

check:
	scripts/install-deps --check
	scripts/check

bench:
	scripts/install-deps --bench
	scripts/bench

# ipv6-mapper_<version>_amd64.deb in this folder, built by Debian's tools and checked by lintian.
deb:
	scripts/install-deps --deb
	JOBS=$(JOBS) scripts/build-deb

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# The whole set-up of a fresh Debian machine is here: `make demo` and `make test` install what is
# missing, build and run. Plain `make` builds the packer and the Launcher and runs nothing.
JOBS ?= $(shell nproc)
HOST := build/host
SANITIZE := build/sanitize
TSAN := build/tsan
WINDOWS := build/windows
DIST := build/dist
PREFIX ?= /usr/local
VERSION := $(shell cat VERSION)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

PACKAGES := build-essential cmake ninja-build pkg-config python3 googletest libbrotli-dev brotli \
            unicode-data g++-mingw-w64-x86-64-posix mingw-w64 wine64 wine time clang-format \
            osslsigncode openssl util-linux dpkg-dev xvfb
FUZZ_PACKAGES := clang-14 libfuzzer-14-dev

.PHONY: all deps brotli-source host sanitize tsan windows test demo bench fuzz format format-check clean \
        install dist dist-linux dist-windows

all: host windows

# Installs whatever of the needed Debian packages is missing (the package lists are fetched once),
# then fetches the encoder's Debian source package for the Windows tree (tools/fetch-brotli-source.sh).
deps:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi
	$(MAKE) brotli-source

$(HOST)/build.ninja:
	cmake -S . -B $(HOST) $(CMAKE_FLAGS)

$(SANITIZE)/build.ninja:
	cmake -S . -B $(SANITIZE) $(CMAKE_FLAGS) -DVANTOLEX_SANITIZE=ON

$(TSAN)/build.ninja:
	cmake -S . -B $(TSAN) $(CMAKE_FLAGS) -DVANTOLEX_TSAN=ON

# The Windows tree builds the encoder from it; a second run finds it there and does nothing.
brotli-source:
	tools/fetch-brotli-source.sh

$(WINDOWS)/build.ninja: | brotli-source
	cmake -S . -B $(WINDOWS) $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DVANTOLEX_HOST_DIR=$(CURDIR)/$(HOST) -DVANTOLEX_BROTLI_SOURCE_DIR=$(CURDIR)/build/deps/brotli

host: $(HOST)/build.ninja
	cmake --build $(HOST) -j $(JOBS)

sanitize: $(SANITIZE)/build.ninja
	cmake --build $(SANITIZE) -j $(JOBS)

tsan: $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS)

windows: brotli-source $(WINDOWS)/build.ninja
	cmake --build $(WINDOWS) -j $(JOBS)

test: deps
	$(MAKE) format-check
	$(MAKE) all sanitize tsan
	cd $(SANITIZE) && ctest --output-on-failure -j $(JOBS)
	cd $(TSAN) && ctest --output-on-failure -j $(JOBS)
	cd $(WINDOWS) && ctest --output-on-failure -j $(JOBS)

# PREFIX/bin/vantolex-pack, PREFIX/share/vantolex/launcher.exe (where the packer looks for its
# stub) and PREFIX/share/doc/vantolex (README, LICENSE, the licences of what the programs carry).
install: host windows
	tools/dist.py install "$(PREFIX)" --host $(HOST) --windows $(WINDOWS)

# The release archives, the same bytes from the same tree (tools/dist.py).
dist: dist-linux dist-windows

dist-linux: host windows
	tools/dist.py linux $(DIST)/vantolex-$(VERSION)-linux-x86_64.tar.gz --host $(HOST) \
	  --windows $(WINDOWS)

dist-windows: windows
	tools/dist.py windows $(DIST)/vantolex-$(VERSION)-windows-x86_64.zip --windows $(WINDOWS)

demo: deps
	$(MAKE) all
	cmake --build $(WINDOWS) --target demo_app
	tools/demo.sh

bench: deps
	$(MAKE) all
	tools/bench.sh

fuzz:
	$(MAKE) deps EXTRA_PACKAGES="$(FUZZ_PACKAGES)"
	tools/fuzz.sh $(FUZZ_SECONDS)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build

# make        install what is missing, build
# make test   install what is missing, build, run every test
# make run    install what is missing, build what the run starts, start the system in the sandbox
# make bench  build and run the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages the build, the tests and `make run` need.
DEPS := cmake ninja-build clang libclang-rt-14-dev pkg-config util-linux mount iproute2 \
        protobuf-compiler libprotobuf-dev libgtest-dev libgmock-dev libbenchmark-dev \
        libssl-dev libcjson-dev libfuse-dev fuse libcap-dev libcap2-bin libgl-dev \
        qtbase5-dev libqt5opengl5-dev libxcb1-dev qtmultimedia5-dev libqt5multimedia5-plugins \
        xvfb xauth xdotool x11-utils x11-apps imagemagick pulseaudio pulseaudio-utils flac \
        procps psmisc desktop-file-utils openbox fonts-wqy-microhei libgl1-mesa-dri pciutils

.PHONY: deps configure build test bench run clean
.DEFAULT_GOAL := build

deps:
	@missing=$$(for p in $(DEPS); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# Configure every time: new test files are picked up at configure time.
configure: deps
	@if [ -f $(BUILD)/build.ninja ]; then cmake $(BUILD) >/dev/null; else \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE bench

bench: build
	cd $(BUILD) && ctest --output-on-failure -L bench -V

# What the run starts: the programs of the system and the stand-in Android side's.
RUN_TARGETS := Vesk Vesk_init AndroidStandIn AndroidAudioClient

# The run's own checks (root, a display that answers, no run in progress with $(BUILD)) come
# before anything is installed, configured or built; then only what the run starts is built.
run:
	@tests/sandbox/vesk-run --check $(BUILD)
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	tests/sandbox/vesk-run $(BUILD)

clean:
	rm -rf $(BUILD)

# make        install what is missing, build
# make test   install what is missing, build, run every test
# make run    install what is missing, build what the run starts, start the system in the sandbox
# make bench  build and run the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Root's steps (configure, build, test, run) of a user who came through sudo (SUDO_UID) hand the
# build directory back to that user as they end, however they end (Ctrl-C included), so that a
# plain `make` of that user goes on in it: where the directory lies in a folder of that user's
# (as build/ in the user's clone does), never elsewhere. A step's shell keeps SIGINT, SIGTERM
# and SIGHUP at their defaults for the commands it runs and ends once they have.
ifneq ($(filter-out 0,$(SUDO_UID)),)
GIVE_BACK := trap 'if [ "$$(id -u)" = 0 ] && [ "$$(stat -c %u "$(dir $(abspath $(BUILD)))")" = "$(SUDO_UID)" ]; then \
                 chown -R "$(SUDO_UID):$(SUDO_GID)" "$(abspath $(BUILD))" 2>/dev/null || true; fi' EXIT; \
             trap 'exit 130' INT; trap 'exit 143' TERM; trap 'exit 129' HUP;
endif
# $(call step,<command>): a step's command, shown as make shows a command (not under -s) and run so.
step = @$(if $(findstring s,$(firstword -$(MAKEFLAGS))),,echo '$(1)';) $(GIVE_BACK) $(1)

# A user who may not write the build directory (root's, made through sudo before its steps
# handed it back, or another user's) is told so in one line, and how to go on, before cmake
# fails on it with errors of its own.
WRITABLE := if [ "$$(id -u)" != 0 ] && [ -e "$(BUILD)" ]; then \
              held=$$(find "$(BUILD)" ! -writable -print -quit 2>/dev/null); \
              if [ -n "$$held" ]; then \
                echo "make: $$held is not writable by $$(id -un 2>/dev/null || id -u) (it is $$(stat -c %U "$$held")'s: made through sudo?):" \
                  "give the build directory back with: sudo chown -R $$(id -u):$$(id -g) $(BUILD)," \
                  "or build in another (make BUILD=<dir>)" >&2; \
                exit 2; \
              fi; \
            fi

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

# Configure every time: new test files are picked up at configure time. That takes a while on
# a loaded machine even with nothing new: it says so as it starts, and cmake's own lines say
# when it is done.
configure: deps
	@$(WRITABLE)
	@$(GIVE_BACK) if [ -f $(BUILD)/build.ninja ]; then \
	  echo "make: configuring $(BUILD) again (cmake $(BUILD)), which picks up new test files"; \
	  cmake $(BUILD); else \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; fi

build: configure
	$(call step,cmake --build $(BUILD) -j $(JOBS))

# The tests and most benchmarks run the system in private mount namespaces, which need root: a
# user who is not root is told so in one line, with what to run instead, before anything is
# installed, configured or built (root, CI's among them, goes on at once).
NEEDS_ROOT = if [ "$$(id -u)" != 0 ]; then \
               echo "make: make $(1) needs root (its tests run the system in private mount namespaces):" \
                 "run it as root or through sudo (sudo make $(1)); make alone builds without root" >&2; \
               exit 2; \
             fi

test:
	@$(call NEEDS_ROOT,test)
	@$(MAKE) --no-print-directory build
	$(call step,cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE bench)

bench:
	@$(call NEEDS_ROOT,bench)
	@$(MAKE) --no-print-directory build
	$(call step,cd $(BUILD) && ctest --output-on-failure -L bench -V)

# What the run starts: the programs of the system and the stand-in Android side's.
RUN_TARGETS := Vesk Vesk_init AndroidStandIn AndroidAudioClient

# The run's own checks (root, a display that answers, no run in progress with $(BUILD)) come
# before anything is installed, configured or built; then only what the run starts is built.
run:
	@tests/sandbox/vesk-run --check $(BUILD)
	@$(MAKE) --no-print-directory configure
	$(call step,cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS))
	$(call step,tests/sandbox/vesk-run $(BUILD))

clean:
	@$(WRITABLE)
	rm -rf $(BUILD)

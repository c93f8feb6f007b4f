# Vexlo front door: `make` builds everything, `make run` boots the box on the
# ROV7aze model, `make test` runs every test, `make bench` the benchmarks.
BUILD      := build
HOST_DIR   := $(BUILD)/host
TARGET_DIR := $(BUILD)/target
JOBS       ?= $(shell nproc)
RUN_ARGS   ?=
# The box's NAND flash for `make run`: on first use (or while its "rootfs"
# partition holds no UBI header, "UBI#" as the model's file stores it, each
# byte complemented) the build's flash root is programmed into it; later
# runs keep what the flash holds. The box's Ethernet port is on the model's
# user-mode network (the host is 10.0.2.2); the image asks for "ip=dhcp".
FLASH      ?= $(BUILD)/flash.img
FLASH_ROOT := $(TARGET_DIR)/user/flash-rootfs.ubi

.PHONY: all host target run test bench deps clean format fuzz

all: host target

deps: $(BUILD)/.deps-ok

$(BUILD)/.deps-ok: scripts/install-deps
	@scripts/install-deps --check || scripts/install-deps
	@mkdir -p $(BUILD) && touch $@

CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
LAUNCHER := -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
# Paths below the checkout are hashed relative to it, so clones and
# worktrees of the tree share one compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
endif

$(HOST_DIR)/build.ninja: | deps
	cmake -S . -B $(HOST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVEXLO_TARGET_DIR=$(abspath $(TARGET_DIR)) $(LAUNCHER)

$(TARGET_DIR)/build.ninja: | deps
	cmake -S . -B $(TARGET_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mipsel-clang.cmake) $(LAUNCHER)

host: $(HOST_DIR)/build.ninja
	ninja -C $(HOST_DIR) -j$(JOBS)

target: $(TARGET_DIR)/build.ninja
	ninja -C $(TARGET_DIR) -j$(JOBS)

run: all
	@if [ "$$(od -An -tx1 -j 9437184 -N 4 $(FLASH) 2>/dev/null | tr -d ' ')" = "aabdb6dc" ]; then \
	  img=; else img=--flash-image=0x900000:$(FLASH_ROOT); fi; \
	exec $(HOST_DIR)/machine/rov7aze --flash=$(FLASH) $$img --net=slirp $(RUN_ARGS) $(TARGET_DIR)/vmvexlo-flash

test: all
	cd $(HOST_DIR) && ctest --output-on-failure -j$(JOBS) -LE bench $(CTEST_ARGS)

# make bench PROFILE=DIR also writes each benchmark run's profile (guest
# instructions per function) to DIR/NAME.prof; CTEST_ARGS="-R NAME" picks one.
PROFILE ?=
bench: all
	cd $(HOST_DIR) && $(if $(PROFILE),VEXLO_PROFILE_DIR=$(abspath $(PROFILE))) \
	  ctest -L bench -V $(CTEST_ARGS) --output-on-failure

# make fuzz SEED=N BUDGET=M [ROUNDS=R] [REPLAY=W:R:I]: a system-call fuzzer
# campaign, one boot per seed (SEED may be FIRST-LAST), BUDGET guest
# instructions each; failures print their replay commands.
SEED   ?= 1
ROUNDS ?= 20
BUDGET ?= 40000000000
REPLAY ?=
fuzz: all
	tests/system/fuzz-run $(HOST_DIR)/machine/rov7aze $(TARGET_DIR)/vmvexlo-utest \
	  $(SEED) $(ROUNDS) $(BUDGET) $(REPLAY)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(HOST_DIR) $(TARGET_DIR) $(BUILD)/.deps-ok

/* A task's own copy of its watchpoints (kept with its thread state). */
#pragma once

#include <vexlo/types.h>

struct mips_watch_state {
    u32 watchlo[4];
    u16 watchhi[4];
};

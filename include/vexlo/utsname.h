/* The system's identity record: names reported by uname. */
#pragma once

#include <uapi/asm/utsname.h>
#include <vexlo/atomic.h>
#include <vexlo/rwsem.h>

struct uts_namespace {
    atomic_t count;
    struct new_utsname name;
};

#define UNAME26 0x0020000

__BEGIN_C
extern struct uts_namespace init_uts_ns;
extern struct rw_semaphore uts_sem;
__END_C

static inline struct new_utsname *utsname(void) { return &init_uts_ns.name; }
static inline struct new_utsname *init_utsname(void) { return &init_uts_ns.name; }

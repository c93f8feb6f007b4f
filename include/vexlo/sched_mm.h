/* A task's restriction on its own allocations: while PF_MEMALLOC_NOIO is
 * set, every allocation it makes behaves as a no-I/O one, so reclaim never
 * starts I/O on a device that may be the one being resumed. */
#pragma once

#include <vexlo/gfp.h>
#include <vexlo/sched.h>

#define PF_MEMALLOC_NOIO 0x00080000

static inline gfp_t memalloc_noio_flags(gfp_t flags)
{
    if (current->flags & PF_MEMALLOC_NOIO)
        flags &= ~(GFP_CAN_IO | GFP_CAN_FS);
    return flags;
}

[[nodiscard]] static inline unsigned int memalloc_noio_save(void)
{
    unsigned int flags = current->flags & PF_MEMALLOC_NOIO;
    current->flags |= PF_MEMALLOC_NOIO;
    return flags;
}

static inline void memalloc_noio_restore(unsigned int flags)
{
    current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | flags;
}

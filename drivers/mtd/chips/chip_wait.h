// Waiting on a NOR chip set: the sleeps and short pauses the command sets
// take with the chip set's mutex released.
#pragma once

#include <vexlo/jiffies.h>
#include <vexlo/mtd/cfi.h>
#include <vexlo/sched.h>
#include <vexlo/timer.h>
#include <vexlo/wait.h>

extern "C" void __udelay(unsigned long us);

namespace nor_chip {

inline struct cfi_private *map_cfi(struct map_info *map) { return static_cast<struct cfi_private *>(map->fldrv_priv); }
inline struct map_info *mtd_map(struct mtd_device *mtd) { return static_cast<struct map_info *>(mtd->priv); }

// The programming voltage around a program, erase or lock.
inline void vpp_on(struct map_info *map)
{
    if (map->set_vpp)
        map->set_vpp(map, 1);
}
inline void vpp_off(struct map_info *map)
{
    if (map->set_vpp)
        map->set_vpp(map, 0);
}

// Splits a read over the chip sets it touches, calling `onechip` with the
// offset within each; the count grows by each piece, and an error ends
// the read with the pieces before it counted.
using read_onechip_t = int (*)(struct map_info *map, struct flchip *chip, loff_t adr, size_t len, u8 *buf);
int split_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf, read_onechip_t onechip);

// The device's erase regions from the query record, chip set by chip set
// (with a lock-state bitmap per region when asked): 0, -ENOMEM, or -EINVAL
// with the warning when the regions do not add up to a chip set's size.
int fill_erase_regions(struct mtd_device *mtd, struct cfi_private *cfi, bool lockmaps);

// Sync and power-management suspend of the command sets that only park
// their chip sets (no command is written).
void park_sync(struct mtd_device *mtd);
int park_suspend(struct mtd_device *mtd);

// Sleeps uninterruptibly on the chip set's queue until woken; the mutex is
// released meanwhile and held again on return.
inline void sleep_on(struct flchip *chip)
{
    DECLARE_WAITQUEUE(wait, current);
    set_current_state(TASK_UNINTERRUPTIBLE);
    add_wait_queue(&chip->wq, &wait);
    mutex_unlock(&chip->mutex);
    schedule();
    remove_wait_queue(&chip->wq, &wait);
    mutex_lock(&chip->mutex);
}

// A busy wait of `us` microseconds with the mutex released, then a chance
// for others to run.
inline void pause(struct flchip *chip, unsigned long us)
{
    mutex_unlock(&chip->mutex);
    __udelay(us);
    cond_resched();
    mutex_lock(&chip->mutex);
}

// A wait of `us` microseconds with the mutex released: busy below one
// millisecond, a sleep (rounded up to whole milliseconds) otherwise.
inline void timed_wait(struct flchip *chip, unsigned long us)
{
    mutex_unlock(&chip->mutex);
    if (us < 1000) {
        __udelay(us);
        cond_resched();
    } else {
        msleep(static_cast<unsigned int>(DIV_ROUND_UP(us, 1000)));
    }
    mutex_lock(&chip->mutex);
}

}  // namespace nor_chip

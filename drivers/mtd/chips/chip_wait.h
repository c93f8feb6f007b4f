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

/* Rate limiting: a burst of events per interval; the rest are counted and
 * reported when the next interval begins. */
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>

extern "C" int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
    unsigned long flags;
    int ret;

    if (!rs->interval)
        return 1;

    /* Whoever holds the lock is printing already: suppress without
     * counting rather than wait. */
    local_irq_save(flags);
    if (!raw_spin_trylock(&rs->lock)) {
        local_irq_restore(flags);
        return 0;
    }
    if (!rs->start)
        rs->start = jiffies;

    if (time_is_before_jiffies(rs->start + rs->interval)) {
        if (rs->suppressed)
            printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->suppressed);
        rs->start = 0;
        rs->count = 0;
        rs->suppressed = 0;
    }
    if (rs->burst && rs->burst > rs->count) {
        rs->count++;
        ret = 1;
    } else {
        rs->suppressed++;
        ret = 0;
    }
    raw_spin_unlock(&rs->lock);
    local_irq_restore(flags);
    return ret;
}

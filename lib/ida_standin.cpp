// The lowest-free-number allocator. Stand-in: a fixed bitmap of 1024
// numbers per allocator.
#include <vexlo/errno.h>
#include <vexlo/idr.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

namespace {
DEFINE_SPINLOCK(ida_lock);  // guards every allocator's bitmap
constexpr unsigned IDA_MAX = 1024;
constexpr unsigned BITS = 8 * sizeof(unsigned long);
}  // namespace

extern "C" {

int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask)
{
    unsigned int max = (end == 0 || end > IDA_MAX) ? IDA_MAX : end;
    int ret = -ENOSPC;
    unsigned long flags;
    spin_lock_irqsave(&ida_lock, flags);
    for (unsigned int id = start; id < max; id++) {
        if (!(ida->bits[id / BITS] & (1ul << (id % BITS)))) {
            ida->bits[id / BITS] |= 1ul << (id % BITS);
            ret = (int)id;
            break;
        }
    }
    spin_unlock_irqrestore(&ida_lock, flags);
    return ret;
}

void ida_simple_remove(struct ida *ida, unsigned int id)
{
    if (id >= IDA_MAX)
        return;
    unsigned long flags;
    spin_lock_irqsave(&ida_lock, flags);
    ida->bits[id / BITS] &= ~(1ul << (id % BITS));
    spin_unlock_irqrestore(&ida_lock, flags);
}

void ida_destroy(struct ida *ida) { memset(ida->bits, 0, sizeof(ida->bits)); }

}  // extern "C"

// The destination cache is not built yet. Stand-in: the reference a
// buffer may hold on a destination entry is a plain count in the entry's
// first word, taken and dropped; nothing creates an entry so far.
#include <vexlo/atomic.h>
#include <vexlo/netdevice.h>

struct dst_entry {
    atomic_t refcnt;
};

extern "C" {

struct dst_entry *dst_clone(struct dst_entry *dst)
{
    if (dst)
        atomic_inc(&dst->refcnt);
    return dst;
}

void dst_release(struct dst_entry *dst)
{
    if (dst)
        atomic_dec(&dst->refcnt);
}

}  // extern "C"

// The table of line disciplines by number and the instances terminals use.
#include <vexlo/init.h>
#include <vexlo/slab.h>
#include <vexlo/tty.h>

namespace {
DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);  // guards tty_ldiscs and the tables' refcount
struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

struct tty_ldisc_ops *get_ldops(int disc)
{
    unsigned long flags;
    struct tty_ldisc_ops *ldops, *ret;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    ret = static_cast<struct tty_ldisc_ops *>(ERR_PTR(-EINVAL));
    ldops = tty_ldiscs[disc];
    if (ldops) {
        // Modules are not loadable: a registered table is always usable.
        ldops->refcount++;
        ret = ldops;
    }
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

void put_ldops(struct tty_ldisc_ops *ldops)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    ldops->refcount--;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}
}  // namespace

extern "C" {

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    tty_ldiscs[disc] = new_ldisc;
    new_ldisc->num = disc;
    new_ldisc->refcount = 0;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return 0;
}

int tty_unregister_ldisc(int disc)
{
    int ret = 0;
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    if (tty_ldiscs[disc]->refcount)
        ret = -EBUSY;
    else
        tty_ldiscs[disc] = nullptr;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return static_cast<struct tty_ldisc *>(ERR_PTR(-EINVAL));
    struct tty_ldisc_ops *ldops = get_ldops(disc);
    if (IS_ERR(ldops))
        return static_cast<struct tty_ldisc *>(static_cast<void *>(ldops));
    auto *ld = static_cast<struct tty_ldisc *>(kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL));
    if (!ld) {
        put_ldops(ldops);
        return static_cast<struct tty_ldisc *>(ERR_PTR(-ENOMEM));
    }
    ld->ops = ldops;
    ld->tty = tty;
    return ld;
}

void tty_ldisc_put(struct tty_ldisc *ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    put_ldops(ld->ops);
    kfree(ld);
}

void tty_ldisc_begin(void) { (void)tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY); }

}  // extern "C"

/* Notifier chains. Walkers read each link once, after the block it leads
 * to was completed behind a write barrier, so a walk sees either the old
 * or the whole new chain. */
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/notifier.h>
#include <vexlo/srcu_notifier.h>
#include <vexlo/rcupdate.h>

#include <vexlo/init.h>

extern "C" {
__weak void vmalloc_sync_all(void);
}

namespace {

/* While booting nothing may sleep: registration takes no sleeping lock. */
bool booting() { return system_state == SYSTEM_BOOTING; }

int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
    while (*nl != NULL) {
        if (n->priority > (*nl)->priority)
            break;
        nl = &((*nl)->next);
    }
    n->next = *nl;
    smp_wmb();
    WRITE_ONCE(*nl, n);
    return 0;
}

int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n)
{
    while (*nl != NULL) {
        if (*nl == n)
            return 0;
        if (n->priority > (*nl)->priority)
            break;
        nl = &((*nl)->next);
    }
    n->next = *nl;
    smp_wmb();
    WRITE_ONCE(*nl, n);
    return 0;
}

int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
    while (*nl != NULL) {
        if (*nl == n) {
            smp_wmb();
            WRITE_ONCE(*nl, n->next);
            return 0;
        }
        nl = &((*nl)->next);
    }
    return -ENOENT;
}

int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call,
                        int *nr_calls)
{
    int ret = NOTIFY_DONE;
    struct notifier_block *nb = READ_ONCE(*nl);

    while (nb && nr_to_call) {
        /* Read first: the callback may unregister itself. */
        struct notifier_block *next_nb = READ_ONCE(nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls)
            (*nr_calls)++;
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next_nb;
        nr_to_call--;
    }
    return ret;
}

}  // namespace

extern "C" {

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = notifier_chain_register(&nh->head, n);
    spin_unlock_irqrestore(&nh->lock, flags);
    return ret;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = notifier_chain_unregister(&nh->head, n);
    spin_unlock_irqrestore(&nh->lock, flags);
    synchronize_sched();
    return ret;
}

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
                                 int nr_to_call, int *nr_calls)
{
    rcu_read_lock();
    int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    rcu_read_unlock();
    return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
    return __atomic_notifier_call_chain(nh, val, v, -1, NULL);
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    if (booting())
        return notifier_chain_register(&nh->head, n);
    spin_lock(&nh->rwsem);
    int ret = notifier_chain_register(&nh->head, n);
    spin_unlock(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
                                          struct notifier_block *n)
{
    spin_lock(&nh->rwsem);
    int ret = notifier_chain_cond_register(&nh->head, n);
    spin_unlock(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh,
                                       struct notifier_block *n)
{
    if (booting())
        return notifier_chain_unregister(&nh->head, n);
    spin_lock(&nh->rwsem);
    int ret = notifier_chain_unregister(&nh->head, n);
    spin_unlock(&nh->rwsem);
    return ret;
}

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls)
{
    /* An empty chain costs no lock. */
    if (!READ_ONCE(nh->head))
        return NOTIFY_DONE;
    return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
    return __blocking_notifier_call_chain(nh, val, v, -1, NULL);
}

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
                              int nr_to_call, int *nr_calls)
{
    return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
    return __raw_notifier_call_chain(nh, val, v, -1, NULL);
}

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
    mutex_init(&nh->mutex);
    if (init_srcu_struct(&nh->srcu) < 0)
        BUG();
    nh->head = NULL;
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
    if (booting())
        return notifier_chain_register(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_register(&nh->head, n);
    mutex_unlock(&nh->mutex);
    return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
    if (booting())
        return notifier_chain_unregister(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_unregister(&nh->head, n);
    mutex_unlock(&nh->mutex);
    // No walker may still be inside the block once the caller frees it.
    synchronize_srcu(&nh->srcu);
    return ret;
}

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                               int *nr_calls)
{
    int idx = srcu_read_lock(&nh->srcu);
    int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
    return __srcu_notifier_call_chain(nh, val, v, -1, NULL);
}

ATOMIC_NOTIFIER_HEAD(die_chain);

int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
    struct die_args args = {regs, str, err, trap, sig};
    return atomic_notifier_call_chain(&die_chain, val, &args);
}

int register_die_notifier(struct notifier_block *nb)
{
    if (vmalloc_sync_all)
        vmalloc_sync_all();
    return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&die_chain, nb);
}

}  // extern "C"

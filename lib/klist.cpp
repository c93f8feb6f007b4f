// Reference-counted lists.
#include <vexlo/bug.h>
#include <vexlo/klist.h>

namespace {

constexpr unsigned long klist_node_dead = 1;

inline struct klist *knode_klist(struct klist_node *knode)
{
    return (struct klist *)((unsigned long)knode->n_klist & ~klist_node_dead);
}
inline bool knode_dead(struct klist_node *knode)
{
    return (unsigned long)knode->n_klist & klist_node_dead;
}
inline void knode_set_klist(struct klist_node *knode, struct klist *klist)
{
    knode->n_klist = klist;
    WARN_ON(knode_dead(knode)); // a list must be at least two-byte aligned
}
inline void knode_kill(struct klist_node *knode)
{
    WARN_ON(knode_dead(knode));
    *(unsigned long *)&knode->n_klist |= klist_node_dead;
}

// A klist_remove caller waiting for its node to be unlinked.
struct klist_waiter {
    struct list_head list;
    struct klist_node *node;
    volatile int woken;
};

LIST_HEAD(klist_remove_waiters);
DEFINE_SPINLOCK(klist_remove_lock);

void klist_node_init(struct klist *k, struct klist_node *n)
{
    INIT_LIST_HEAD(&n->n_node);
    kref_init(&n->n_ref);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

struct klist_node *to_klist_node(struct list_head *n) { return container_of(n, struct klist_node, n_node); }

// Takes a reference unless the count already reached zero.
bool kref_get_unless_zero(struct kref *kref)
{
    int v = atomic_read(&kref->refcount);
    while (v != 0) {
        int old = atomic_cmpxchg(&kref->refcount, v, v + 1);
        if (old == v)
            return true;
        v = old;
    }
    return false;
}

}  // namespace

extern "C" {

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
{
    INIT_LIST_HEAD(&k->k_list);
    spin_lock_init(&k->k_lock);
    k->get = get;
    k->put = put;
}

void klist_add_head(struct klist_node *n, struct klist *k)
{
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add(&n->n_node, &k->k_list);
    spin_unlock(&k->k_lock);
}

void klist_add_tail(struct klist_node *n, struct klist *k)
{
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add_tail(&n->n_node, &k->k_list);
    spin_unlock(&k->k_lock);
}

void klist_add_behind(struct klist_node *n, struct klist_node *pos)
{
    struct klist *k = knode_klist(pos);
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add(&n->n_node, &pos->n_node);
    spin_unlock(&k->k_lock);
}

void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
    struct klist *k = knode_klist(pos);
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add_tail(&n->n_node, &pos->n_node);
    spin_unlock(&k->k_lock);
}

int klist_dec_and_del(struct klist_node *n)
{
    if (!atomic_dec_and_test(&n->n_ref.refcount))
        return 0;
    WARN_ON(!knode_dead(n));
    __list_del_entry(&n->n_node);
    n->n_node.next = (struct list_head *)0x100;
    n->n_node.prev = (struct list_head *)0x200;

    spin_lock(&klist_remove_lock);
    struct klist_waiter *waiter, *tmp;
    list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, list) {
        if (waiter->node != n)
            continue;
        list_del(&waiter->list);
        waiter->woken = 1;
        smp_mb();
        // The waiter spins on its flag until the scheduler can wake it.
    }
    spin_unlock(&klist_remove_lock);
    knode_set_klist(n, nullptr);
    return 1;
}

void klist_put(struct klist_node *n, bool kill)
{
    struct klist *k = knode_klist(n);
    void (*put)(struct klist_node *) = k->put;
    spin_lock(&k->k_lock);
    if (kill)
        knode_kill(n);
    if (!klist_dec_and_del(n))
        put = nullptr;
    spin_unlock(&k->k_lock);
    if (put)
        put(n);
}

void klist_del(struct klist_node *n) { klist_put(n, true); }

void klist_remove(struct klist_node *n)
{
    struct klist_waiter waiter;
    waiter.node = n;
    waiter.woken = 0;
    spin_lock(&klist_remove_lock);
    list_add(&waiter.list, &klist_remove_waiters);
    spin_unlock(&klist_remove_lock);

    klist_del(n);
    // Sleeping needs the scheduler; until it exists the last reference is
    // dropped by another processor or an interrupt while this one waits.
    while (!READ_ONCE(waiter.woken))
        barrier();
}

int klist_node_attached(struct klist_node *n) { return n->n_klist != nullptr; }

void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
    i->i_klist = k;
    i->i_cur = nullptr;
    if (n && kref_get_unless_zero(&n->n_ref))
        i->i_cur = n;
}

void klist_iter_init(struct klist *k, struct klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(struct klist_iter *i)
{
    if (i->i_cur) {
        klist_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}

struct klist_node *klist_next(struct klist_iter *i)
{
    void (*put)(struct klist_node *) = i->i_klist->put;
    struct klist_node *last = i->i_cur;
    struct klist_node *next;

    spin_lock(&i->i_klist->k_lock);
    if (last) {
        next = to_klist_node(last->n_node.next);
        if (!klist_dec_and_del(last))
            put = nullptr;
    } else {
        next = to_klist_node(i->i_klist->k_list.next);
    }
    i->i_cur = nullptr;
    while (next != to_klist_node(&i->i_klist->k_list)) {
        if (likely(!knode_dead(next))) {
            kref_get(&next->n_ref);
            i->i_cur = next;
            break;
        }
        next = to_klist_node(next->n_node.next);
    }
    spin_unlock(&i->i_klist->k_lock);

    if (put && last)
        put(last);
    return i->i_cur;
}

}  // extern "C"

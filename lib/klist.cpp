// Reference-counted list nodes. A node holds one reference for being on the
// list and one per iterator standing on it; it is unlinked (and the list's
// put routine called) when the last goes. Deletion marks the node so that
// iterators skip it.
#include <vexlo/klist.h>
#include <vexlo/kernel.h>

namespace {

constexpr unsigned long KNODE_DEAD = 1;

struct klist *knode_klist(struct klist_node *n)
{
    return reinterpret_cast<struct klist *>(reinterpret_cast<unsigned long>(n->n_klist) & ~KNODE_DEAD);
}
bool knode_dead(struct klist_node *n) { return reinterpret_cast<unsigned long>(n->n_klist) & KNODE_DEAD; }
void knode_set_klist(struct klist_node *n, struct klist *k) { n->n_klist = k; }
void knode_kill(struct klist_node *n)
{
    n->n_klist = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(n->n_klist) | KNODE_DEAD);
}

void klist_node_init(struct klist *k, struct klist_node *n)
{
    INIT_LIST_HEAD(&n->n_node);
    kref_init(&n->n_ref);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

void klist_release(struct kref *kref)
{
    struct klist_node *n = container_of(kref, struct klist_node, n_ref);
    list_del(&n->n_node);
    knode_set_klist(n, nullptr);
}

// Drops one reference with the list lock held; returns true when the node
// left the list, so the caller runs the put routine after unlocking.
bool klist_dec_and_del(struct klist_node *n)
{
    return kref_put(&n->n_ref, klist_release);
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

}  // namespace

extern "C" {

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
{
    INIT_LIST_HEAD(&k->k_list);
    spin_lock_init(&k->k_lock);
    k->get = get;
    k->put = put;
}

void klist_add_tail(struct klist_node *n, struct klist *k)
{
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add_tail(&n->n_node, &k->k_list);
    spin_unlock(&k->k_lock);
}

void klist_add_head(struct klist_node *n, struct klist *k)
{
    klist_node_init(k, n);
    spin_lock(&k->k_lock);
    list_add(&n->n_node, &k->k_list);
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

void klist_del(struct klist_node *n) { klist_put(n, true); }

// With one processor running task code at a time no iterator can stand on
// the node while its owner removes it, so removal is deletion.
void klist_remove(struct klist_node *n) { klist_del(n); }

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
    struct klist *k = i->i_klist;
    void (*put)(struct klist_node *) = k->put;
    struct klist_node *last = i->i_cur;
    struct klist_node *next = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&k->k_lock, flags);
    struct list_head *pos = last ? last->n_node.next : k->k_list.next;
    if (last && !klist_dec_and_del(last))
        put = nullptr;
    else if (!last)
        put = nullptr;
    for (; pos != &k->k_list; pos = pos->next) {
        struct klist_node *cand = container_of(pos, struct klist_node, n_node);
        if (!knode_dead(cand)) {
            kref_get(&cand->n_ref);
            next = cand;
            break;
        }
    }
    i->i_cur = next;
    spin_unlock_irqrestore(&k->k_lock, flags);
    if (put && last)
        put(last);
    return next;
}

struct klist_node *klist_prev(struct klist_iter *i)
{
    struct klist *k = i->i_klist;
    void (*put)(struct klist_node *) = k->put;
    struct klist_node *last = i->i_cur;
    struct klist_node *prev = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&k->k_lock, flags);
    struct list_head *pos = last ? last->n_node.prev : k->k_list.prev;
    if (!last || !klist_dec_and_del(last))
        put = nullptr;
    for (; pos != &k->k_list; pos = pos->prev) {
        struct klist_node *cand = container_of(pos, struct klist_node, n_node);
        if (!knode_dead(cand)) {
            kref_get(&cand->n_ref);
            prev = cand;
            break;
        }
    }
    i->i_cur = prev;
    spin_unlock_irqrestore(&k->k_lock, flags);
    if (put && last)
        put(last);
    return prev;
}

}  // extern "C"

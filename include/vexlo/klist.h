/* Lists whose nodes are reference counted: a node removed while an
 * iterator stands on it is unlinked when the iterator moves on. The list's
 * get and put routines are called when a node joins and finally leaves. */
#pragma once

#include <vexlo/kref.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>

struct klist_node;
struct klist {
    spinlock_t k_lock;  // guards k_list and the nodes' links
    struct list_head k_list;
    void (*get)(struct klist_node *);
    void (*put)(struct klist_node *);
};

struct klist_node {
    void *n_klist;  // the list, low bit set once the node is deleted
    struct list_head n_node;
    struct kref n_ref;
};

struct klist_iter {
    struct klist *i_klist;
    struct klist_node *i_cur;
};

#define KLIST_INIT(_name, _get, _put) \
    {.k_lock = __SPIN_LOCK_UNLOCKED(_name.k_lock), .k_list = LIST_HEAD_INIT(_name.k_list), .get = _get, .put = _put}

__BEGIN_C
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
void klist_del(struct klist_node *n);
void klist_remove(struct klist_node *n);
int klist_node_attached(struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
struct klist_node *klist_next(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);
void klist_iter_exit(struct klist_iter *i);
__END_C

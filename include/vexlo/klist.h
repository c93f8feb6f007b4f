/* Reference-counted lists: iterators walk while nodes come and go, because
 * each node is counted and a deleted node (marked dead in bit 0 of its
 * owner word) stays linked until the last iterator lets go of it. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/kref.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>

struct klist_node;

struct klist {
    spinlock_t k_lock; /* guards k_list and the nodes' links */
    struct list_head k_list;
    void (*get)(struct klist_node *);
    void (*put)(struct klist_node *);
};

#define KLIST_INIT(_name, _get, _put) \
    {__SPIN_LOCK_UNLOCKED(_name.k_lock), LIST_HEAD_INIT(_name.k_list), _get, _put}
#define DEFINE_KLIST(_name, _get, _put) struct klist _name = KLIST_INIT(_name, _get, _put)

struct klist_node {
    void *n_klist; /* the klist; bit 0 the dead mark */
    struct list_head n_node;
    struct kref n_ref;
};

struct klist_iter {
    struct klist *i_klist;
    struct klist_node *i_cur;
};

__BEGIN_C
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
void klist_del(struct klist_node *n);
void klist_remove(struct klist_node *n);
int klist_node_attached(struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
struct klist_node *klist_next(struct klist_iter *i);
void klist_iter_exit(struct klist_iter *i);
int klist_dec_and_del(struct klist_node *n);
void klist_put(struct klist_node *n, bool kill);
__END_C

// Reclaimable-object lists: one node here, so one list per list_lru.
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/list_lru.h>
#include <vexlo/slab.h>

extern "C" {

int __list_lru_init(struct list_lru *lru, bool memcg_aware, void *key)
{
    lru->node = static_cast<struct list_lru_node *>(kzalloc(sizeof(struct list_lru_node), GFP_KERNEL));
    if (!lru->node)
        return -ENOMEM;
    spin_lock_init(&lru->node->lock);
    INIT_LIST_HEAD(&lru->node->lru.list);
    lru->node->lru.nr_items = 0;
    return 0;
}

void list_lru_destroy(struct list_lru *lru)
{
    if (!lru->node)
        return;
    kfree(lru->node);
    lru->node = nullptr;
}

bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
    struct list_lru_node *nlru = lru->node;
    vx::spin_guard g(nlru->lock);
    if (!list_empty(item))
        return false;
    list_add_tail(item, &nlru->lru.list);
    nlru->lru.nr_items++;
    return true;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
    struct list_lru_node *nlru = lru->node;
    vx::spin_guard g(nlru->lock);
    if (list_empty(item))
        return false;
    list_del_init(item);
    nlru->lru.nr_items--;
    return true;
}

void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
    list_del_init(item);
    list->nr_items--;
}

void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head)
{
    list_move(item, head);
    list->nr_items--;
}

unsigned long list_lru_count_one(struct list_lru *lru, int nid, void *memcg)
{
    vx::spin_guard g(lru->node->lock);
    return lru->node->lru.nr_items;
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid) { return list_lru_count_one(lru, nid, nullptr); }

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, void *memcg, list_lru_walk_cb isolate,
                                void *cb_arg, unsigned long *nr_to_walk)
{
    struct list_lru_node *nlru = lru->node;
    struct list_lru_one *l = &nlru->lru;
    unsigned long isolated = 0;
    spin_lock(&nlru->lock);
restart:
    struct list_head *item, *n;
    list_for_each_safe(item, n, &l->list) {
        if (!*nr_to_walk)
            break;
        --*nr_to_walk;  // retried items use up the budget too
        enum lru_status ret = isolate(item, l, &nlru->lock, cb_arg);
        switch (ret) {
        case LRU_REMOVED_RETRY:
            BUG_ON(!spin_is_locked(&nlru->lock));
            isolated++;
            goto restart;
        case LRU_REMOVED:
            isolated++;
            break;
        case LRU_ROTATE:
            list_move_tail(item, &l->list);
            break;
        case LRU_SKIP:
            break;
        case LRU_RETRY:
            BUG_ON(!spin_is_locked(&nlru->lock));
            goto restart;
        default:
            BUG();
        }
    }
    spin_unlock(&nlru->lock);
    return isolated;
}

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk)
{
    return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

}  // extern "C"

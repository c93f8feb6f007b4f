/* Priority-sorted lists: every node is on the node list in ascending
 * priority (insertion order within a priority); only the first node of each
 * priority is also on the priority ring, so insertion costs one step per
 * distinct priority. The head's owner serialises all operations. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>

struct plist_head {
    struct list_head node_list;
};

struct plist_node {
    int prio;
    struct list_head prio_list;
    struct list_head node_list;
};

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).node_list)}
#define PLIST_NODE_INIT(node, __prio) \
    {(__prio), LIST_HEAD_INIT((node).prio_list), LIST_HEAD_INIT((node).node_list)}

static inline void plist_head_init(struct plist_head *head) { INIT_LIST_HEAD(&head->node_list); }

static inline void plist_node_init(struct plist_node *node, int prio)
{
    node->prio = prio;
    INIT_LIST_HEAD(&node->prio_list);
    INIT_LIST_HEAD(&node->node_list);
}

__BEGIN_C
void plist_add(struct plist_node *node, struct plist_head *head);
void plist_del(struct plist_node *node, struct plist_head *head);
void plist_requeue(struct plist_node *node, struct plist_head *head);
__END_C

static inline bool plist_head_empty(const struct plist_head *head) { return list_empty(&head->node_list); }
static inline bool plist_node_empty(const struct plist_node *node) { return list_empty(&node->node_list); }

static inline struct plist_node *plist_first(const struct plist_head *head)
{
    return list_entry(head->node_list.next, struct plist_node, node_list);
}
static inline struct plist_node *plist_last(const struct plist_head *head)
{
    return list_entry(head->node_list.prev, struct plist_node, node_list);
}
#define plist_next(pos) list_next_entry(pos, node_list)
#define plist_prev(pos) list_prev_entry(pos, node_list)
#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->node_list, mem.node_list)
#define plist_for_each_continue(pos, head) \
    list_for_each_entry_continue(pos, &(head)->node_list, node_list)

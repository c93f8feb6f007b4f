/* The timer queue: insertion by expiry (equal expiries keep their order of
 * arrival) with the earliest node cached. */
#include <vexlo/timerqueue.h>

#ifdef VEXLO_HOST
#define TQ_MISUSE(cond) (cond)
#else
#include <vexlo/bug.h>
#define TQ_MISUSE(cond) WARN_ON_ONCE(cond)
#endif

extern "C" {

void timerqueue_add(timerqueue_head *head, timerqueue_node *node)
{
    /* Queuing a queued node would corrupt the tree: refused, after the
     * warning. */
    if (TQ_MISUSE(!RB_EMPTY_NODE(&node->node)))
        return;

    rb_node **p = &head->head.rb_node;
    rb_node *parent = nullptr;
    while (*p) {
        parent = *p;
        timerqueue_node *ptr = rb_entry(parent, timerqueue_node, node);
        p = node->expires < ptr->expires ? &(*p)->rb_left : &(*p)->rb_right;
    }
    rb_link_node(&node->node, parent, p);
    rb_insert_color(&node->node, &head->head);

    if (!head->next || node->expires < head->next->expires)
        head->next = node;
}

void timerqueue_del(timerqueue_head *head, timerqueue_node *node)
{
    /* Likewise removing a node that is in no queue. */
    if (TQ_MISUSE(RB_EMPTY_NODE(&node->node)))
        return;

    if (head->next == node) {
        rb_node *rbn = rb_next(&node->node);
        head->next = rbn ? rb_entry(rbn, timerqueue_node, node) : nullptr;
    }
    rb_erase(&node->node, &head->head);
    RB_CLEAR_NODE(&node->node);
}

timerqueue_node *timerqueue_iterate_next(timerqueue_node *node)
{
    if (!node)
        return nullptr;
    rb_node *next = rb_next(&node->node);
    return next ? rb_entry(next, timerqueue_node, node) : nullptr;
}

}  // extern "C"

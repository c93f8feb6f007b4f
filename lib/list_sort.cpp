/* Stable bottom-up merge sort of an intrusive list with up to 21 pending
 * sublists; prev links are rebuilt only in the final merge. */
#include <vexlo/list.h>
#include <vexlo/printk.h>
#include <vexlo/sort.h>

namespace {

constexpr int MAX_LIST_LENGTH_BITS = 20;

using cmp_fn = int (*)(void *priv, struct list_head *a, struct list_head *b);

/* Merges two null-terminated lists, a first on ties. */
struct list_head *merge(void *priv, cmp_fn cmp, struct list_head *a, struct list_head *b)
{
    struct list_head head, *tail = &head;
    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a = a->next;
        } else {
            tail->next = b;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    return head.next;
}

/* The final merge: also restores the prev links and closes the circle. */
void merge_and_restore_back_links(void *priv, cmp_fn cmp, struct list_head *head,
                                  struct list_head *a, struct list_head *b)
{
    struct list_head *tail = head;
    u8 count = 0;

    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            a = a->next;
        } else {
            tail->next = b;
            b->prev = tail;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;

    do {
        /* A long tail still calls cmp now and then, so a compare function
         * may use the call to yield the processor. */
        if (unlikely(!++count))
            cmp(priv, tail->next, tail->next);
        tail->next->prev = tail;
        tail = tail->next;
    } while (tail->next);

    tail->next = head;
    head->prev = tail;
}

}  // namespace

extern "C" void list_sort(void *priv, struct list_head *head, cmp_fn cmp)
{
    struct list_head *part[MAX_LIST_LENGTH_BITS + 1]; /* sorted partial lists */
    int lev;
    int max_lev = 0;
    struct list_head *list;

    if (list_empty(head))
        return;

    for (auto &p : part)
        p = NULL;

    head->prev->next = NULL;
    list = head->next;

    while (list) {
        struct list_head *cur = list;
        list = list->next;
        cur->next = NULL;

        for (lev = 0; part[lev]; lev++) {
            cur = merge(priv, cmp, part[lev], cur);
            part[lev] = NULL;
        }
        if (lev > max_lev) {
            if (unlikely(lev >= MAX_LIST_LENGTH_BITS)) {
                printk_once(KERN_DEBUG "list too long for efficiency\n");
                lev--;
            }
            max_lev = lev;
        }
        part[lev] = cur;
    }

    for (lev = 0; lev < max_lev; lev++)
        if (part[lev])
            list = merge(priv, cmp, part[lev], list);

    merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}

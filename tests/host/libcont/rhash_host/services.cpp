// Host services behind the hash table's host tests.
#include <stdlib.h>
#include <vexlo/preempt.h>
#include <vexlo/rcupdate.h>
#include <vexlo/types.h>

int host_preempt_count;
int host_rcu_readers;

static rcu_head *rcu_queue;

void call_rcu_sched(rcu_head *head, rcu_callback_t func)
{
    head->func = func;
    head->next = rcu_queue;
    rcu_queue = head;
}

void host_rcu_barrier(void)
{
    if (host_rcu_readers)
        abort(); // a grace period inside a read section never ends
    while (rcu_queue) {
        rcu_head *h = rcu_queue;
        rcu_queue = h->next;
        h->func(h);
    }
}

static u32 rnd_state = 0x12345678;

void get_random_bytes(void *buf, int nbytes)
{
    u8 *p = static_cast<u8 *>(buf);
    for (int i = 0; i < nbytes; i++) {
        rnd_state = rnd_state * 1664525u + 1013904223u;
        p[i] = static_cast<u8>(rnd_state >> 24);
    }
}

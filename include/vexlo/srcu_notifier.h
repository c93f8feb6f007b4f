/* Notifier chains whose callers walk under sleepable RCU: calling costs no
 * lock and callbacks may sleep; registration serialises on the head's
 * mutex and unregistration waits for the walkers. */
#pragma once

#include <vexlo/mutex.h>
#include <vexlo/notifier.h>
#include <vexlo/srcu.h>

struct srcu_notifier_head {
    struct mutex mutex;         /* serialises changes of the chain */
    struct srcu_struct srcu;    /* the walkers' read side */
    struct notifier_block *head;
};

__BEGIN_C
void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                               int *nr_calls);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);
__END_C

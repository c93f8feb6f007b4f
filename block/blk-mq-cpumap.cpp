// Which hardware queue serves each processor's software queue, and the
// layer's own chain of per-hardware-queue processor hot-plug callbacks.
#include <vexlo/blk-mq.h>
#include <vexlo/cpu.h>
#include <vexlo/slab.h>

#include "blk-mq.h"

static int cpu_to_queue_index(unsigned int nr_cpus, unsigned int nr_queues, const int cpu)
{
    return cpu * nr_queues / nr_cpus;
}

static int get_first_sibling(unsigned int cpu)
{
    unsigned int ret = cpumask_next_and(-1, topology_thread_cpumask(cpu), cpu_all_mask);
    if (ret < (unsigned)nr_cpu_ids)
        return ret;
    return cpu;
}

int blk_mq_update_queue_map(unsigned int *map, unsigned int nr_queues)
{
    unsigned int nr_cpus = 0, nr_uniq_cpus = 0;
    struct cpumask seen;
    cpumask_clear(&seen);
    int i;
    for_each_online_cpu(i) {
        nr_cpus++;
        unsigned first = get_first_sibling(i);
        if (!cpumask_test_cpu(first, &seen))
            nr_uniq_cpus++;
        cpumask_set_cpu(first, &seen);
    }
    unsigned queue = 0;
    for_each_possible_cpu(i) {
        if (!cpu_online(i)) {
            map[i] = 0;
            continue;
        }
        // Enough queues, or no thread siblings: spread processors evenly.
        if (nr_queues >= nr_cpus || nr_cpus == nr_uniq_cpus) {
            map[i] = cpu_to_queue_index(nr_cpus, nr_queues, queue);
            queue++;
            continue;
        }
        // Fewer queues than processors: siblings share their first
        // sibling's queue.
        int first_sibling = get_first_sibling(i);
        if (first_sibling == i) {
            map[i] = cpu_to_queue_index(nr_uniq_cpus, nr_queues, queue);
            queue++;
        } else {
            map[i] = map[first_sibling];
        }
    }
    return 0;
}

unsigned int *blk_mq_make_queue_map(struct blk_mq_tag_set *set)
{
    unsigned int *map = (unsigned int *)kzalloc(sizeof(unsigned int) * nr_cpu_ids, GFP_KERNEL);
    if (!map)
        return nullptr;
    if (!blk_mq_update_queue_map(map, set->nr_hw_queues))
        return map;
    kfree(map);
    return nullptr;
}

int blk_mq_hw_queue_to_node(unsigned int *map, unsigned int index)
{
    int i;
    for_each_possible_cpu(i) {
        if (index == map[i])
            return 0;
    }
    return -1;
}

/* ---- the hot-plug chain ---- */

static LIST_HEAD(blk_mq_cpu_notify_list);
static DEFINE_RAW_SPINLOCK(blk_mq_cpu_notify_lock);  // guards blk_mq_cpu_notify_list

static int blk_mq_main_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    (void)self;
    unsigned int cpu = (unsigned long)hcpu;
    int ret = NOTIFY_OK;
    raw_spin_lock(&blk_mq_cpu_notify_lock);
    struct blk_mq_cpu_notifier *notify;
    list_for_each_entry(notify, &blk_mq_cpu_notify_list, list) {
        ret = notify->notify(notify->data, action, cpu);
        if (ret != NOTIFY_OK)
            break;
    }
    raw_spin_unlock(&blk_mq_cpu_notify_lock);
    return ret;
}

void blk_mq_register_cpu_notifier(struct blk_mq_cpu_notifier *notifier)
{
    BUG_ON(!notifier->notify);
    raw_spin_lock(&blk_mq_cpu_notify_lock);
    list_add_tail(&notifier->list, &blk_mq_cpu_notify_list);
    raw_spin_unlock(&blk_mq_cpu_notify_lock);
}

void blk_mq_unregister_cpu_notifier(struct blk_mq_cpu_notifier *notifier)
{
    raw_spin_lock(&blk_mq_cpu_notify_lock);
    list_del(&notifier->list);
    raw_spin_unlock(&blk_mq_cpu_notify_lock);
}

void blk_mq_init_cpu_notifier(struct blk_mq_cpu_notifier *notifier, int (*fn)(void *, unsigned long, unsigned int),
                              void *data)
{
    notifier->notify = fn;
    notifier->data = data;
}

static struct notifier_block blk_mq_main_cpu_notify_nb = {
    .notifier_call = blk_mq_main_cpu_notify,
    .next = nullptr,
    .priority = 0,
};

void blk_mq_cpu_init(void) { register_cpu_notifier(&blk_mq_main_cpu_notify_nb); }

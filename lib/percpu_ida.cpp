// Tag allocator: per-processor caches of free tags over a shared stack.
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/irqflags.h>
#include <vexlo/percpu.h>
#include <vexlo/percpu_ida.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>
#include <vexlo/string.h>
#include <asm/page.h>

namespace {

unsigned order_for(size_t bytes)
{
    unsigned order = 0;
    while ((PAGE_SIZE << order) < bytes)
        order++;
    return order;
}

unsigned mask_weight(const struct cpumask *m) { return __builtin_popcountl(m->bits[0]); }

void mask_clear(unsigned cpu, struct cpumask *m) { m->bits[0] &= ~(1UL << cpu); }

// The next processor in the mask after `after`, wrapping to the first.
unsigned mask_next_wrap(unsigned after, const struct cpumask *m)
{
    unsigned cpu = cpumask_next_and((int)after, m, cpu_all_mask);
    if (cpu >= (unsigned)nr_cpu_ids)
        cpu = cpumask_next_and(-1, m, cpu_all_mask);
    return cpu;
}

struct percpu_ida_cpu *cache_of(struct percpu_ida *pool, int cpu)
{
    return per_cpu_ptr(pool->tag_cpu, cpu);
}

void move_tags(unsigned *dst, unsigned *dst_nr, unsigned *src, unsigned *src_nr, unsigned nr)
{
    *src_nr -= nr;
    memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned) * nr);
    *dst_nr += nr;
}

// Empties other processors' caches into ours until it holds a tag; the
// pool lock is held, and taken before any cache lock.
void steal_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
    unsigned cpus_have_tags = mask_weight(&pool->cpus_have_tags);
    unsigned cpu = pool->cpu_last_stolen;
    for (; cpus_have_tags; cpus_have_tags--) {
        cpu = mask_next_wrap(cpu, &pool->cpus_have_tags);
        if (cpu >= (unsigned)nr_cpu_ids)
            break;  // the mask emptied under us
        pool->cpu_last_stolen = cpu;
        struct percpu_ida_cpu *remote = cache_of(pool, cpu);
        mask_clear(cpu, &pool->cpus_have_tags);
        if (remote == tags)
            continue;
        spin_lock(&remote->lock);
        if (remote->nr_free) {
            memcpy(tags->freelist, remote->freelist, sizeof(unsigned) * remote->nr_free);
            tags->nr_free = remote->nr_free;
            remote->nr_free = 0;
        }
        spin_unlock(&remote->lock);
        if (tags->nr_free)
            break;
    }
}

// Refills our cache with a batch from the shared pool.
void alloc_global_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
    unsigned nr = pool->nr_free < pool->percpu_batch_size ? pool->nr_free : pool->percpu_batch_size;
    move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free, nr);
}

int alloc_local_tag(struct percpu_ida_cpu *tags)
{
    int tag = -ENOSPC;
    spin_lock(&tags->lock);
    if (tags->nr_free)
        tag = tags->freelist[--tags->nr_free];
    spin_unlock(&tags->lock);
    return tag;
}

}  // namespace

extern "C" {

int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                      unsigned long batch_size)
{
    memset(pool, 0, sizeof(*pool));
    init_waitqueue_head(&pool->wait);
    spin_lock_init(&pool->lock);
    pool->nr_tags = nr_tags;
    pool->percpu_max_size = max_size;
    pool->percpu_batch_size = batch_size;

    if (nr_tags > 0x80000000UL) {
        printk(KERN_ERR "percpu_ida_init(): nr_tags too large\n");
        return -EINVAL;
    }
    unsigned order = order_for(nr_tags * sizeof(unsigned));
    pool->freelist = (unsigned *)__get_free_pages(GFP_KERNEL, order);
    if (!pool->freelist)
        return -ENOMEM;
    for (unsigned i = 0; i < nr_tags; i++)
        pool->freelist[i] = i;
    pool->nr_free = nr_tags;

    pool->tag_cpu = (struct percpu_ida_cpu *)__alloc_percpu(
        sizeof(struct percpu_ida_cpu) + pool->percpu_max_size * sizeof(unsigned), sizeof(unsigned));
    if (!pool->tag_cpu) {
        percpu_ida_destroy(pool);
        return -ENOMEM;
    }
    int cpu;
    for_each_possible_cpu(cpu) spin_lock_init(&cache_of(pool, cpu)->lock);
    return 0;
}

void percpu_ida_destroy(struct percpu_ida *pool)
{
    free_percpu(pool->tag_cpu);
    pool->tag_cpu = nullptr;
    if (pool->freelist)
        free_pages((unsigned long)pool->freelist, order_for(pool->nr_tags * sizeof(unsigned)));
    pool->freelist = nullptr;
}

int percpu_ida_alloc(struct percpu_ida *pool, int state)
{
    DEFINE_WAIT(wait);
    unsigned long flags;
    local_irq_save(flags);
    struct percpu_ida_cpu *tags = cache_of(pool, smp_processor_id());
    int tag = alloc_local_tag(tags);
    if (tag >= 0) {
        local_irq_restore(flags);
        return tag;
    }

    for (;;) {
        spin_lock(&pool->lock);
        // Join the queue before the last look, so a free between the look
        // and the sleep still wakes us.
        if (state != TASK_RUNNING)
            prepare_to_wait(&pool->wait, &wait, state);
        if (!tags->nr_free)
            alloc_global_tags(pool, tags);
        if (!tags->nr_free)
            steal_tags(pool, tags);
        if (tags->nr_free) {
            tag = tags->freelist[--tags->nr_free];
            if (tags->nr_free)
                cpumask_set_cpu(smp_processor_id(), &pool->cpus_have_tags);
        }
        spin_unlock(&pool->lock);
        local_irq_restore(flags);

        if (tag >= 0 || state == TASK_RUNNING)
            break;
        if (signal_pending_state(state, current)) {
            tag = -ERESTARTSYS;
            break;
        }
        schedule();
        local_irq_save(flags);
        tags = cache_of(pool, smp_processor_id());
    }
    if (state != TASK_RUNNING)
        finish_wait(&pool->wait, &wait);
    return tag;
}

void percpu_ida_free(struct percpu_ida *pool, unsigned tag)
{
    BUG_ON(tag >= pool->nr_tags);
    unsigned long flags;
    local_irq_save(flags);
    struct percpu_ida_cpu *tags = cache_of(pool, smp_processor_id());
    spin_lock(&tags->lock);
    tags->freelist[tags->nr_free++] = tag;
    unsigned nr_free = tags->nr_free;
    spin_unlock(&tags->lock);

    if (nr_free == 1) {
        cpumask_set_cpu(smp_processor_id(), &pool->cpus_have_tags);
        wake_up(&pool->wait);
    }
    if (nr_free == pool->percpu_max_size) {
        spin_lock(&pool->lock);
        // Recheck under the pool lock: a steal may have emptied the cache.
        if (tags->nr_free == pool->percpu_max_size) {
            move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free,
                      pool->percpu_batch_size);
            wake_up(&pool->wait);
        }
        spin_unlock(&pool->lock);
    }
    local_irq_restore(flags);
}

int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data)
{
    unsigned long flags;
    int err = 0;
    local_irq_save(flags);
    int cpu;
    for_each_possible_cpu(cpu) {
        struct percpu_ida_cpu *remote = cache_of(pool, cpu);
        spin_lock(&remote->lock);
        for (unsigned i = 0; i < remote->nr_free && !err; i++)
            err = fn(remote->freelist[i], data);
        spin_unlock(&remote->lock);
        if (err)
            goto out;
    }
    spin_lock(&pool->lock);
    for (unsigned i = 0; i < pool->nr_free && !err; i++)
        err = fn(pool->freelist[i], data);
    spin_unlock(&pool->lock);
out:
    local_irq_restore(flags);
    return err;
}

unsigned percpu_ida_free_tags(struct percpu_ida *pool, int cpu)
{
    if (cpu == nr_cpu_ids)
        return pool->nr_free;
    return cache_of(pool, cpu)->nr_free;
}

}  // extern "C"

/* Integer tags 0..n-1 handed out from per-processor caches over a shared
 * pool, with stealing between processors and waiting for a free tag. */
#pragma once
#include <vexlo/cpumask.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>
#include <vexlo/wait.h>

struct percpu_ida_cpu {
    spinlock_t lock;
    unsigned nr_free;
    unsigned freelist[];
};

struct percpu_ida {
    unsigned nr_tags;
    unsigned percpu_max_size;
    unsigned percpu_batch_size;
    struct percpu_ida_cpu *tag_cpu;  // per-processor
    struct cpumask cpus_have_tags;   // caches that may hold free tags

    // The shared pool, on its own cache line: allocators of every
    // processor bounce on it.
    struct {
        spinlock_t lock;
        unsigned cpu_last_stolen;
        wait_queue_head_t wait;
        unsigned nr_free;
        unsigned *freelist;
    } __attribute__((aligned(64)));
};

__BEGIN_C
int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                      unsigned long batch_size);
int percpu_ida_alloc(struct percpu_ida *pool, int state);
void percpu_ida_free(struct percpu_ida *pool, unsigned tag);
void percpu_ida_destroy(struct percpu_ida *pool);
typedef int (*percpu_ida_cb)(unsigned tag, void *data);
int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data);
unsigned percpu_ida_free_tags(struct percpu_ida *pool, int cpu);
__END_C

/* Flexible proportions: each event type's share of recent events, where
 * history ages by halving at period boundaries the user declares. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/percpu_counter.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
    struct percpu_counter events; /* all events of the current history */
    unsigned int period;
    unsigned int sequence; /* odd while a period change runs */
};

struct fprop_local_single {
    unsigned long events;
    unsigned int period;
    raw_spinlock_t lock; /* guards ageing */
};

struct fprop_local_percpu {
    struct percpu_counter events;
    unsigned int period;
    raw_spinlock_t lock;
};

__BEGIN_C
int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);
int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
                           unsigned long *numerator, unsigned long *denominator);
int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
                           unsigned long *numerator, unsigned long *denominator);
__END_C

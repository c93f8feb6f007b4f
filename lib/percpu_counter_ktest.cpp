/* In-kernel cases of per-processor counters and flexible proportions. */
#include <vexlo/flex_proportions.h>
#include <vexlo/ktest.h>
#include <vexlo/percpu_counter.h>

KTEST(percpu_counter, batches_sums_and_compare)
{
    struct percpu_counter c;
    KT_EXPECT_EQ(t, percpu_counter_init(&c, 5, GFP_KERNEL), 0);
    for (int i = 0; i < 31; i++)
        percpu_counter_inc(&c);
    KT_EXPECT_EQ(t, percpu_counter_read(&c), 5); /* still in this processor's delta */
    KT_EXPECT_EQ(t, percpu_counter_sum(&c), 36);
    percpu_counter_inc(&c); /* the delta reaches the batch and folds */
    KT_EXPECT_EQ(t, percpu_counter_read(&c), 37);
    percpu_counter_sub(&c, 100);
    KT_EXPECT_EQ(t, percpu_counter_read_positive(&c), 0);
    KT_EXPECT_EQ(t, percpu_counter_sum(&c), -63);
    KT_EXPECT_EQ(t, percpu_counter_compare(&c, -63), 0);
    KT_EXPECT_EQ(t, percpu_counter_compare(&c, 1000), -1);
    percpu_counter_set(&c, 7);
    KT_EXPECT_EQ(t, percpu_counter_sum(&c), 7);
    percpu_counter_destroy(&c);
    KT_EXPECT_TRUE(t, !percpu_counter_initialized(&c));
}

KTEST(fprop, periods_and_fractions)
{
    struct fprop_global g;
    struct fprop_local_single l;
    KT_EXPECT_EQ(t, fprop_global_init(&g, GFP_KERNEL), 0);
    fprop_local_init_single(&l);
    KT_EXPECT_TRUE(t, !fprop_new_period(&g, 1)); /* a total of 1: nothing to age */
    for (int i = 0; i < 40; i++)
        __fprop_inc_single(&g, &l);
    percpu_counter_add(&g.events, 59); /* 100 events in all */
    KT_EXPECT_TRUE(t, fprop_new_period(&g, 1));
    KT_EXPECT_EQ(t, percpu_counter_sum(&g.events), 50);
    KT_EXPECT_TRUE(t, fprop_new_period(&g, 1));
    unsigned long num, den;
    fprop_fraction_single(&g, &l, &num, &den);
    KT_EXPECT_EQ(t, num, 10); /* 40 aged by two periods */
    KT_EXPECT_TRUE(t, den >= num && den > 0);
    KT_EXPECT_TRUE(t, fprop_new_period(&g, 64));
    KT_EXPECT_EQ(t, percpu_counter_sum(&g.events), 0);
    fprop_fraction_single(&g, &l, &num, &den);
    KT_EXPECT_EQ(t, num, 0);
    KT_EXPECT_EQ(t, den, 1);

    struct fprop_local_percpu pl;
    KT_EXPECT_EQ(t, fprop_local_init_percpu(&pl, GFP_KERNEL), 0);
    for (int i = 0; i < 20; i++)
        __fprop_inc_percpu_max(&g, &pl, 512); /* capped at half the events */
    fprop_fraction_percpu(&g, &pl, &num, &den);
    KT_EXPECT_TRUE(t, num <= den);
    fprop_local_destroy_percpu(&pl);
    fprop_global_destroy(&g);
}

// The start-up function runner: blacklist and repairs.
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/ktest.h>
#include <vexlo/list.h>
#include <vexlo/preempt.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include "startup.h"

namespace {
int calls;
int counted_call() { return ++calls, 7; }
int leaves_irqs_off()
{
    local_irq_disable();
    return 3;
}
int leaves_preempt_raised()
{
    preempt_count_add(1);
    return 0;
}
}  // namespace

KTEST(initcall, blacklisted_is_not_called)
{
    blacklist_entry e;
    e.buf = kasprintf(GFP_MASK_KERNEL, "%pf", (void *)counted_call);
    list_add(&e.next, &blacklisted_initcalls);
    calls = 0;
    KT_EXPECT_EQ(t, do_one_initcall(counted_call), -EPERM);
    KT_EXPECT_EQ(t, calls, 0);
    list_del(&e.next);
    kfree(e.buf);
    KT_EXPECT_EQ(t, do_one_initcall(counted_call), 7);
    KT_EXPECT_EQ(t, calls, 1);
}

KTEST(initcall, repairs_interrupts_and_preemption)
{
    int count = preempt_count();
    KT_EXPECT_EQ(t, do_one_initcall(leaves_irqs_off), 3);
    KT_EXPECT_TRUE(t, !irqs_disabled());
    KT_EXPECT_EQ(t, do_one_initcall(leaves_preempt_raised), 0);
    KT_EXPECT_EQ(t, preempt_count(), count);
}

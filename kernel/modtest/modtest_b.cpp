// Test module: uses the export of modtest_a, which then cannot be unloaded
// before this one.
#include <vexlo/module.h>
#include <vexlo/printk.h>

extern "C" int modtest_a_value(void);

static int modtest_b_init(void)
{
    printk("modtest_b: init value=%d\n", modtest_a_value());
    return 0;
}

static void modtest_b_exit(void) {}

module_init(modtest_b_init);
module_exit(modtest_b_exit);

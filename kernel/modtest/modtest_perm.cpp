// Test module with an init function and no exit function: it can never be
// unloaded. Also the source of the modules built wrong on purpose.
#include <vexlo/module.h>
#include <vexlo/printk.h>

static int modtest_perm_init(void)
{
    printk("%s: init\n", KBUILD_MODNAME);
    return 0;
}

module_init(modtest_perm_init);

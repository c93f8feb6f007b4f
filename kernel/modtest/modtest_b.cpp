// Test module: uses the export of modtest_a, which then cannot be unloaded
// before this one; on the way in it takes and drops references to itself
// and to modtest_a through the kernel's exported reference calls, and
// refuses to load when one of them misbehaves.
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>

extern "C" int modtest_a_value(void);

static int modtest_b_init(void)
{
    unsigned long base = module_refcount(THIS_MODULE);
    if (!try_module_get(THIS_MODULE))
        return -EINVAL;
    __module_get(THIS_MODULE);
    bool counted = module_refcount(THIS_MODULE) == base + 2;
    module_put(THIS_MODULE);
    module_put(THIS_MODULE);
    if (!counted || module_refcount(THIS_MODULE) != base)
        return -EINVAL;
    struct module *owner = nullptr;
    if (!find_symbol("modtest_a_value", &owner, nullptr, true, false) || !owner || owner == THIS_MODULE)
        return -ENOENT;
    unsigned long held = module_refcount(owner);
    void *fn = __symbol_get("modtest_a_value");
    bool taken = fn && module_refcount(owner) == held + 1;
    if (fn)
        symbol_put_addr(fn);
    if (!taken || module_refcount(owner) != held)
        return -EINVAL;
    printk("modtest_b: init value=%d\n", modtest_a_value());
    return 0;
}

static void modtest_b_exit(void) {}

module_init(modtest_b_init);
module_exit(modtest_b_exit);

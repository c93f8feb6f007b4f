// Test module: a parameter, an exported function another module uses, and
// a warning on request (answer=-1) so that module symbols show in traces.
#include <vexlo/bug.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>

static int answer = 42;
module_param(answer, int, 0644);

extern "C" int modtest_a_value(void) { return answer; }
EXPORT_SYMBOL(modtest_a_value);

extern "C" noinline void modtest_a_warn(void) { WARN_ON(1); }

static int modtest_a_init(void)
{
    printk("modtest_a: init answer=%d\n", answer);
    if (answer == -1)
        modtest_a_warn();
    return 0;
}

static void modtest_a_exit(void) { printk("modtest_a: exit\n"); }

module_init(modtest_a_init);
module_exit(modtest_a_exit);
MODULE_VERSION("1.2");

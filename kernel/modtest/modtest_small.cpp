// The smallest module with an init and an exit function, for the cost of a
// load and an unload.
#include <vexlo/module.h>

static int modtest_small_init(void) { return 0; }
static void modtest_small_exit(void) {}

module_init(modtest_small_init);
module_exit(modtest_small_exit);

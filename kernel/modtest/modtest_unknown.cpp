// Test module that calls a function nothing exports.
#include <vexlo/module.h>

extern "C" int modtest_nobody_exports_this(void);

static int modtest_unknown_init(void) { return modtest_nobody_exports_this(); }

module_init(modtest_unknown_init);

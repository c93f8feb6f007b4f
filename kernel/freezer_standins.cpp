// What the freezer needs of services not built yet: wakeup sources (no
// event to clear) and the out-of-memory killer (nothing to disable). Weak,
// so the real ones replace them.
#include <vexlo/compiler.h>

extern "C" {

__weak void pm_wakeup_clear(void) {}
__weak bool oom_killer_disable(void) { return true; }
__weak void oom_killer_enable(void) {}

}  // extern "C"

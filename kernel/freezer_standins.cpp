// What the freezer needs of services not built yet: wakeup sources (no
// event to clear). Weak, so the real ones replace them.
#include <vexlo/compiler.h>

extern "C" {

__weak void pm_wakeup_clear(void) {}

}  // extern "C"

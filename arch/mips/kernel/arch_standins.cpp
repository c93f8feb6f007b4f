// Processor-level services that start-up calls before their own code
// exists: exception set-up, interrupt lines, idle wait and watch
// registers. Stand-ins.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/rov7aze.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>

extern "C" {

void (*board_ebase_setup)(void);
void mm_cpumask_clear_init(void) {}
void thread_info_cache_init(void) {}

}  // extern "C"

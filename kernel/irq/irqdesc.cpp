// Interrupt descriptors. Stand-in: none exist yet.
#include <vexlo/interrupt.h>

extern "C" {
void early_irq_init(void) {}
void init_irq_proc(void) {}
}

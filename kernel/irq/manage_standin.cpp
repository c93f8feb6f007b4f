// Requesting interrupt lines. Stand-in (weak, so the interrupt core's own
// definitions take over): a request is accepted and nothing is delivered.
#include <vexlo/compiler.h>

extern "C" {

__weak int request_irq(unsigned int irq, int (*handler)(int, void *), unsigned long flags, const char *name,
                       void *dev_id)
{
    return 0;
}

__weak void free_irq(unsigned int irq, void *dev_id) {}

}  // extern "C"

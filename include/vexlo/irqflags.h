/* Local interrupt control on the current processor. */
#pragma once

#include <asm/irqflags.h>

#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags) ((flags) = arch_local_save_flags())
#define irqs_disabled() arch_irqs_disabled()
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)

#ifdef __cplusplus
namespace vx {
/* Interrupts off for the lifetime of the guard, restored on scope exit. */
class irq_guard {
  public:
    irq_guard() : flags_(arch_local_irq_save()) {}
    ~irq_guard() { arch_local_irq_restore(flags_); }
    irq_guard(const irq_guard &) = delete;
    irq_guard &operator=(const irq_guard &) = delete;

  private:
    unsigned long flags_;
};
}  // namespace vx
#endif

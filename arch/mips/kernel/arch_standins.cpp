// Processor-level services that start-up calls before their own code
// exists: exception set-up, interrupt lines, the second hardware thread,
// idle wait and watch registers. Stand-ins.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/rov7aze.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>

extern "C" {

struct plat_smp_ops {
    void (*smp_setup)(void);
};
static void rmips_smp_setup(void) {}
extern const struct plat_smp_ops rmips43xx_smp_ops = {.smp_setup = rmips_smp_setup};
static const struct plat_smp_ops *mp_ops;
void (*board_ebase_setup)(void);

void register_smp_ops(const struct plat_smp_ops *ops) { mp_ops = ops; }
void plat_smp_setup(void)
{
    if (mp_ops && mp_ops->smp_setup)
        mp_ops->smp_setup();
}
void smp_prepare_boot_cpu(void) {}
void smp_prepare_cpus(unsigned int max_cpus) {}
void smp_send_stop(void) {}
void smp_setup_processor_id(void) {}
void start_secondary(void)
{
    for (;;)
        __asm__ __volatile__("wait");
}
void rmips_ebase_setup(void) {}
void mm_cpumask_clear_init(void) {}
void thread_info_cache_init(void) {}

}  // extern "C"

/* Multiprocessing: the platform operations through which every
 * inter-processor action goes, the processor maps and masks, and the
 * system-wide TLB flushes. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/cpumask.h>
#include <vexlo/types.h>

struct task_struct;
struct mm_struct;
struct vm_area_struct;

/* Action bits of an inter-processor interrupt. */
#define SMP_RESCHEDULE_YOURSELF 0x1
#define SMP_CALL_FUNCTION 0x2

struct plat_smp_ops {
    void (*send_ipi_single)(int cpu, unsigned int action);
    void (*send_ipi_mask)(const struct cpumask *mask, unsigned int action);
    void (*init_secondary)(void);
    void (*smp_finish)(void);
    void (*boot_secondary)(int cpu, struct task_struct *idle);
    void (*smp_setup)(void);
    void (*prepare_cpus)(unsigned int max_cpus);
    int (*cpu_disable)(void);
    void (*cpu_die)(unsigned int cpu);
};

__BEGIN_C
extern const struct plat_smp_ops *mp_ops;
void register_smp_ops(const struct plat_smp_ops *ops);
void plat_smp_setup(void);

extern int __cpu_number_map[NR_CPUS];
extern int __cpu_logical_map[NR_CPUS];
#define cpu_number_map(cpu) __cpu_number_map[cpu]
#define cpu_logical_map(cpu) __cpu_logical_map[cpu]

extern struct cpumask cpu_callin_map, cpu_coherent_mask, cpu_sibling_setup_map,
    cpu_core_setup_map, cpu_foreign_map;
extern struct cpumask cpu_sibling_map[NR_CPUS], cpu_core_map[NR_CPUS];
extern int smp_num_siblings;

void smp_prepare_boot_cpu(void);
void smp_prepare_cpus(unsigned int max_cpus);
int __cpu_up(unsigned int cpu, struct task_struct *idle);
void smp_cpus_done(unsigned int max_cpus);
void start_secondary(void);
void smp_send_stop(void);
void smp_call_function_interrupt(void);
void smp_send_reschedule(int cpu);
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
int __cpu_disable(void);
void __cpu_die(unsigned int cpu);
void play_dead(void);
void arch_cpu_idle_dead(void);

void flush_tlb_all(void);
void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long page);
void flush_tlb_one(unsigned long vaddr);
int setup_profiling_timer(unsigned int multiplier);

/* The platform's (board's) half. */
extern int rmips_smp_enabled;
extern unsigned long rmips_tp1_irqs;
extern const struct plat_smp_ops rmips43xx_smp_ops, rmips5000_smp_ops;
void rmips_enable_xks01(void);
void rmips_ebase_setup(void);
__END_C

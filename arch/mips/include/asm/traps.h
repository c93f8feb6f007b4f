/* Exception installation, the oops report and the helpers the fault paths
 * share. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct pt_regs;
struct task_struct;
struct cpuinfo_mips;
struct notifier_block;

/* Answers of a board's bus-error hook. */
#define MIPS_BE_DISCARD 0
#define MIPS_BE_FIXUP 1
#define MIPS_BE_FATAL 2

/* Break codes. */
#define BRK_OVERFLOW 6
#define BRK_DIVZERO 7
#define BRK_BUG 12
#define BRK_MEMU 514
#define BRK_KPROBE_BP 515
#define BRK_KPROBE_SSTEPBP 516

#include <asm/watch.h> /* struct mips_watch_state */

__BEGIN_C
extern unsigned long exception_handlers[32];
extern unsigned long ebase;
extern int rdhwr_noopt, noulri, raw_show_trace;
extern unsigned long ll_bit;
extern struct task_struct *ll_task;
extern int cp0_compare_irq, cp0_compare_irq_shift, cp0_perfcount_irq, cp0_fdc_irq;
extern void (*board_ebase_setup)(void);
extern void (*board_ejtag_handler_setup)(void);
extern void (*board_be_init)(void);
extern void (*board_nmi_handler_setup)(void);
extern void (*board_cache_error_setup)(void);
extern int (*board_be_handler)(struct pt_regs *regs, int is_fixup);

void trap_init(void);
void per_cpu_trap_init(bool is_boot_cpu);
unsigned long set_except_vector(int n, void *addr);
void set_handler(unsigned long offset, const void *addr, unsigned long size);
void set_uncached_handler(unsigned long offset, const void *addr, unsigned long size);
void set_vi_handler(int n, void *addr);

__noreturn void die(const char *str, struct pt_regs *regs);
void __show_regs(const struct pt_regs *regs);
void show_regs(struct pt_regs *regs);
void show_registers(struct pt_regs *regs);
void show_stacktrace(struct task_struct *task, const struct pt_regs *regs);
void show_code(unsigned long pc);
void show_stack(struct task_struct *task, unsigned long *sp);
__noreturn void cache_parity_error(void);
void dump_tlb_all(void);

/* Sends sig to the current task with a code and an address, or plainly. */
void force_sig_fault(int sig, int code, unsigned long addr);
void force_sig_plain(int sig);

int process_fpemu_return(int sig, void *fault_addr, unsigned long fcr31);
int simulate_llsc(struct pt_regs *regs, unsigned int opcode);
int simulate_rdhwr_normal(struct pt_regs *regs, unsigned int opcode);
int register_cu2_notifier(struct notifier_block *nb);
int cu2_notifier_call_chain(unsigned long val, void *v);
int register_nmi_notifier(struct notifier_block *nb);
void mips_install_watch_registers(void);
void mips_read_watch_registers(void);
void mips_clear_watch_registers(void);
void mips_probe_watch_registers(struct cpuinfo_mips *c);
int wait_on_fp_mode_switch(void *word);
__END_C

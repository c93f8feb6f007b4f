/* Services the exception code calls that belong to other parts of the
 * kernel. Declared weak so that this code links on its own while those parts
 * are still being built; each caller checks for a missing one where that can
 * happen before they land. */
#pragma once

#include <asm/cpu-info.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct task_struct;
struct pt_regs;
struct mm_struct;
struct vm_area_struct;
struct mips_fpu_struct;

/* Signal information as the o32 ABI lays it out: number, code, error
 * number, then the faulting address. */
struct fault_siginfo {
    int si_signo;
    int si_code;
    int si_errno;
    unsigned long si_addr;
    unsigned long pad[28];
};
static_assert(__builtin_offsetof(struct fault_siginfo, si_addr) == 12);

__BEGIN_C
__weak int force_sig_info(int sig, struct fault_siginfo *info, struct task_struct *t);
__weak void force_sig(int sig, struct task_struct *t);
__weak __noreturn void do_exit(long code);
__weak void schedule(void);
__weak void print_modules(void);
__weak void show_regs_print_info(const char *log_lvl);
__weak int unwind_stack(struct task_struct *task, unsigned long *sp, unsigned long pc,
                        unsigned long *ra);
__weak int rzd_simulate_opcode(struct pt_regs *regs, unsigned int opcode);
__weak int rzd_unaligned_fp(void *addr, unsigned int insn);
__weak void tlbmiss_handler_setup_pgd(unsigned long pgd);
__weak void build_tlb_refill_handler(void);
__weak void build_clear_page(void);
__weak void build_copy_page(void);
__weak void rzd_tlb_init(void);
__weak void plat_wired_tlb_setup(void);
__weak const struct exception_table_entry *search_module_dbetables(unsigned long addr);
__weak int kernel_text_address(unsigned long addr);
__END_C


__BEGIN_C
__weak void check_wait(void);
__weak struct mips_fpu_struct *current_fpu_context(void);
__weak void init_fp_context_if_unused(void);
__weak int fault_addr_mapped(unsigned long addr);
__weak struct mips_watch_state *current_watch_state(void);
__weak void task_comm_pid(struct task_struct *t, const char **comm, int *pid);
__weak void __mdelay(unsigned long msecs);
void bust_spinlocks(int yes);
__END_C

#define PAGE_SIZE_4K 4096UL

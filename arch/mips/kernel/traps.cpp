// Exception installation and the second-level handlers: each decides
// between repairing and continuing, a signal to the user task, or an oops.
#include <vexlo/init.h>
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/irqflags.h>
#include <vexlo/kernel.h>
#include <vexlo/notifier.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/smp.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#include <asm/fpu_emulator.h>

#include "linkage.h"

#pragma weak __start___dbe_table
#pragma weak __stop___dbe_table

extern "C" {
// First-level handlers and vector templates (genex.S, scall32-o32.S).
void except_vec3_generic(void);
void except_vec3_r4000(void);
void except_vec4(void);
void handle_int(void);
void rollback_handle_int(void);
void handle_sys(void);
void handle_adel(void);
void handle_ades(void);
void handle_ibe(void);
void handle_dbe(void);
void handle_bp(void);
void handle_ri(void);
void handle_ri_rdhwr(void);
void handle_cpu(void);
void handle_ov(void);
void handle_tr(void);
void handle_msa_fpe(void);
void handle_fpe(void);
void handle_ftlb(void);
void handle_msa(void);
void handle_mdmx(void);
void handle_watch(void);
void handle_mcheck(void);
void handle_mt(void);
void handle_dsp(void);
void handle_reserved(void);
__weak void handle_tlbm(void);
__weak void handle_tlbl(void);
__weak void handle_tlbs(void);
__weak void tlb_do_page_fault_0(void);
__weak void r4k_wait(void);
__weak extern unsigned long swapper_pg_dir[];
void tlb_init(void);
void cpu_cache_init(void);

unsigned long exception_handlers[32];
unsigned long ebase = KSEG0;
int rdhwr_noopt;
int noulri;
int raw_show_trace;
unsigned long ll_bit;
struct task_struct *ll_task;
int cp0_compare_irq = -1;
int cp0_compare_irq_shift;
int cp0_perfcount_irq = -1;
int cp0_fdc_irq = -1;

// Board hooks; null unless board code fills them.
void (*board_ebase_setup)(void);
void (*board_ejtag_handler_setup)(void);
void (*board_be_init)(void);
void (*board_nmi_handler_setup)(void);
void (*board_cache_error_setup)(void);
int (*board_be_handler)(struct pt_regs *regs, int is_fixup);
}

namespace {

RAW_NOTIFIER_HEAD(cu2_chain);
RAW_NOTIFIER_HEAD(nmi_chain);
DEFINE_RAW_SPINLOCK(die_lock);
int die_counter;

constexpr int kSigIll = 4, kSigTrap = 5, kSigFpe = 8, kSigBus = 10, kSigSegv = 11;
constexpr int kFpeIntDiv = 1, kFpeIntOvf = 2, kFpeFltDiv = 3, kFpeFltOvf = 4, kFpeFltUnd = 5,
              kFpeFltRes = 6, kFpeFltInv = 7;
constexpr int kBusAdrErr = 2, kSegvMapErr = 1;
constexpr int kFaultClass = 3 << 16;  // the kernel's class of fault codes

inline struct task_struct *current_task() { return current_thread_info()->task; }

inline unsigned exc_code(const struct pt_regs *regs) { return (regs->cp0_cause >> 2) & 0x1f; }

// Runs fn with the address-limit check lifted, restoring it afterwards.
template <typename F> void with_kernel_ds(F fn)
{
    unsigned long old = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    fn();
    set_addr_limit(old);
}

void die_if_kernel(const char *str, struct pt_regs *regs)
{
    if (!user_mode(regs))
        die(str, regs);
}

unsigned int swap_break_code(unsigned int code)
{
    if (code >= (1 << 10))
        code = ((code & 0x3ff) << 10) | (code >> 10);
    return code;
}

int default_cu2_call(struct notifier_block *nb, unsigned long action, void *data)
{
    auto *regs = static_cast<struct pt_regs *>(data);
    die_if_kernel("COP2: Unhandled kernel unaligned access or invalid instruction", regs);
    force_sig_plain(kSigIll);
    return NOTIFY_STOP;
}

struct notifier_block default_cu2_call_nb = {.notifier_call = default_cu2_call};

// Runs the emulator on the trap frame and the task's FP context. The FCSR
// it left (with the causes that raised any SIGFPE) goes to *fcr31 for the
// signal code; the thread keeps it with the cause bits cleared. A SIGFPE
// reports the instruction that raised it.
int run_fp_emulator(struct pt_regs *regs, int has_fpu, void **fault_addr, unsigned long *fcr31)
{
    struct mips_fpu_struct *ctx = current_fpu_context ? current_fpu_context() : nullptr;
    if (!ctx)
        return kSigIll;  // no FP context to emulate into
    u32 addr = 0;
    int sig = fpu_emulator_cop1Handler(regs, ctx, has_fpu, &addr);
    if (sig == kSigFpe)
        addr = regs->cp0_epc;  // EPC stays on the instruction that raised it
    *fcr31 = ctx->fcr31;
    ctx->fcr31 &= ~FPU_CSR_ALL_CAUSES;
    *fault_addr = (void *)(unsigned long)addr;
    return sig;
}

int dsemul_return(struct pt_regs *regs) { return do_dsemulret(regs); }

}  // namespace

extern "C" {

void force_sig_fault(int sig, int code, unsigned long addr)
{
    struct fault_siginfo info = {};
    info.si_signo = sig;
    info.si_code = code;
    info.si_addr = addr;
    if (force_sig_info)
        force_sig_info(sig, &info, current_task());
}

void force_sig_plain(int sig)
{
    if (force_sig)
        force_sig(sig, current_task());
}

// --- Installation --------------------------------------------------------

unsigned long set_except_vector(int n, void *addr)
{
    unsigned long handler = (unsigned long)addr;
    unsigned long old;
    {
        vx::irq_guard guard;
        old = exception_handlers[n];
        exception_handlers[n] = handler;
    }
    if (n == 0 && (cpu_data[0].options & MIPS_CPU_DIVEC)) {
        u32 *buf = (u32 *)(ebase + 0x200);
        if (((handler ^ (ebase + 0x200)) & 0xf0000000) == 0) {
            buf[0] = 0x08000000 | ((handler >> 2) & 0x03ffffff);  // j handler
            buf[1] = 0;
        } else {
            buf[0] = 0x3c1a0000 | (handler >> 16);     // lui k0, %hi
            buf[1] = 0x375a0000 | (handler & 0xffff);  // ori k0, k0, %lo
            buf[2] = 0x03400008;                       // jr k0
            buf[3] = 0;
        }
        local_flush_icache_range((unsigned long)buf, (unsigned long)(buf + 4));
    }
    return old;
}

void set_handler(unsigned long offset, const void *addr, unsigned long size)
{
    memcpy((void *)(ebase + offset), addr, size);
    local_flush_icache_range(ebase + offset, ebase + offset + size);
}

void set_uncached_handler(unsigned long offset, const void *addr, unsigned long size)
{
    unsigned long uncached_ebase = CPHYSADDR(ebase) | KSEG0;
    if (!addr)
        panic("Trying to set NULL cache error exception handler");
    memcpy((void *)(uncached_ebase + offset), addr, size);
}

void set_vi_handler(int n, void *addr)
{
    // No vectored interrupts on this processor.
    __asm__ __volatile__("break 12");
    __builtin_unreachable();
}

void per_cpu_trap_init(bool is_boot_cpu)
{
    unsigned int cpu = smp_processor_id();
    struct cpuinfo_mips &c = cpu_data[cpu];
    u32 status_set = ST0_CU0;
    if (c.isa_level & MIPS_CPU_ISA_IV)
        status_set |= 0x80000000u;  // XX
    if (c.ases & MIPS_ASE_DSP)
        status_set |= 0x01000000u;  // MX
    u32 status = read_c0_status();
    write_c0_status((status & ~(0xf76000e0u & ~status_set)) | status_set);
    back_to_back_c0_hazard();

    u32 hwrena = 0;
    if (c.isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6))
        hwrena = 0xf;
    if (!noulri && (c.options & MIPS_CPU_ULRI))
        hwrena |= 1u << 29;
    if (hwrena)
        __asm__ __volatile__(".set push\n\t.set mips32r2\n\tmtc0 %0, $7\n\t.set pop" ::"r"(hwrena));

    if (c.options & MIPS_CPU_DIVEC)
        write_c0_cause(read_c0_cause() | (1u << 23));

    // Release 1: the count/compare line is IP7 and the timer bit sits 7 bits
    // below it in the pending field; no counter or debug-channel lines.
    cp0_compare_irq = 7;
    cp0_compare_irq_shift = 7;
    cp0_perfcount_irq = -1;
    cp0_fdc_irq = -1;

    if (!c.asid_cache)
        c.asid_cache = 0x100;

    if (!is_boot_cpu)
        cpu_cache_init();
    if (rzd_tlb_init)
        rzd_tlb_init();
    else
        tlb_init();

    write_c0_context(cpu << 25);
    if (tlbmiss_handler_setup_pgd && swapper_pg_dir)
        tlbmiss_handler_setup_pgd((unsigned long)swapper_pg_dir);
}

void trap_init(void)
{
    struct cpuinfo_mips &c = cpu_data[0];

    if (check_wait)
        check_wait();

    ebase = KSEG0;
    if (c.isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6))
        ebase += read_c0_ebase() & 0x3ffff000;
    if (board_ebase_setup)
        board_ebase_setup();
    per_cpu_trap_init(true);

    set_handler(0x180, (const void *)except_vec3_generic, 0x80);
    for (int i = 0; i < 32; i++)
        set_except_vector(i, (void *)handle_reserved);

    if ((c.options & MIPS_CPU_EJTAG) && board_ejtag_handler_setup)
        board_ejtag_handler_setup();
    if (c.options & MIPS_CPU_WATCH)
        set_except_vector(23, (void *)handle_watch);
    if (c.options & MIPS_CPU_DIVEC)
        set_handler(0x200, (const void *)except_vec4, 8);
    if (board_be_init)
        board_be_init();

    bool rollback = cpu_wait && r4k_wait && cpu_wait == r4k_wait;
    set_except_vector(0, rollback ? (void *)rollback_handle_int : (void *)handle_int);
    if (handle_tlbm)
        set_except_vector(1, (void *)handle_tlbm);
    if (handle_tlbl)
        set_except_vector(2, (void *)handle_tlbl);
    if (handle_tlbs)
        set_except_vector(3, (void *)handle_tlbs);
    set_except_vector(4, (void *)handle_adel);
    set_except_vector(5, (void *)handle_ades);
    set_except_vector(6, (void *)handle_ibe);
    set_except_vector(7, (void *)handle_dbe);
    set_except_vector(8, (void *)handle_sys);
    set_except_vector(9, (void *)handle_bp);
    set_except_vector(10, rdhwr_noopt ? (void *)handle_ri : (void *)handle_ri_rdhwr);
    set_except_vector(11, (void *)handle_cpu);
    set_except_vector(12, (void *)handle_ov);
    set_except_vector(13, (void *)handle_tr);
    set_except_vector(14, (void *)handle_msa_fpe);
    if (board_nmi_handler_setup)
        board_nmi_handler_setup();
    if (c.options & MIPS_CPU_FPU)
        set_except_vector(15, (void *)handle_fpe);
    set_except_vector(16, (void *)handle_ftlb);
    if ((c.options & MIPS_CPU_RIXIEX) && tlb_do_page_fault_0) {
        set_except_vector(19, (void *)tlb_do_page_fault_0);
        set_except_vector(20, (void *)tlb_do_page_fault_0);
    }
    set_except_vector(21, (void *)handle_msa);
    set_except_vector(22, (void *)handle_mdmx);
    if (c.options & MIPS_CPU_MCHECK)
        set_except_vector(24, (void *)handle_mcheck);
    if (c.ases & MIPS_ASE_MIPSMT)
        set_except_vector(25, (void *)handle_mt);
    set_except_vector(26, (void *)handle_dsp);

    if (board_cache_error_setup)
        board_cache_error_setup();

    // Every processor of this family has the general vector at 0x180 and no
    // virtual-coherency exceptions.
    set_handler(0x180, (const void *)except_vec3_generic, 0x80);
    local_flush_icache_range(ebase, ebase + 0x400);

    raw_notifier_chain_register(&cu2_chain, &default_cu2_call_nb);
}

int register_cu2_notifier(struct notifier_block *nb) { return raw_notifier_chain_register(&cu2_chain, nb); }

int cu2_notifier_call_chain(unsigned long val, void *v) { return raw_notifier_call_chain(&cu2_chain, val, v); }

int register_nmi_notifier(struct notifier_block *nb) { return raw_notifier_chain_register(&nmi_chain, nb); }

int setup_rdhwr_noopt(char *str)
{
    rdhwr_noopt = 1;
    return 1;
}

int setup_noulri(char *str)
{
    pr_info("Disabling ulri\n");
    noulri = 1;
    return 1;
}

int setup_raw_show_trace(char *str)
{
    raw_show_trace = 1;
    return 1;
}

int trap_pm_init(void) { return 0; }

// --- Reports -------------------------------------------------------------

void __show_regs(const struct pt_regs *regs)
{
    const int w = 8;
    if (show_regs_print_info)
        show_regs_print_info("");
    for (int i = 0; i < 32;) {
        printk("$%2d   :", i);
        for (int j = 0; j < 4; j++, i++) {
            if (i == 0)
                printk(KERN_CONT " %0*lx", w, 0UL);
            else if (i == 26 || i == 27)
                printk(KERN_CONT " %*s", w, "");
            else
                printk(KERN_CONT " %0*lx", w, regs->regs[i]);
        }
        printk(KERN_CONT "\n");
    }
    printk("Hi    : %0*lx\n", w, regs->hi);
    printk("Lo    : %0*lx\n", w, regs->lo);
    printk("epc   : %0*lx %pS\n", w, regs->cp0_epc, (void *)regs->cp0_epc);
    printk("ra    : %0*lx %pS\n", w, regs->regs[31], (void *)regs->regs[31]);

    unsigned long st = regs->cp0_status;
    printk("Status: %08lx\t", st);
    if (st & 0x80)
        printk(KERN_CONT "KX ");
    if (st & 0x40)
        printk(KERN_CONT "SX ");
    if (st & 0x20)
        printk(KERN_CONT "UX ");
    switch (st & 0x18) {
    case 0x10: printk(KERN_CONT "USER "); break;
    case 0x08: printk(KERN_CONT "SUPERVISOR "); break;
    case 0x00: printk(KERN_CONT "KERNEL "); break;
    default: printk(KERN_CONT "BAD_MODE "); break;
    }
    if (st & 4)
        printk(KERN_CONT "ERL ");
    if (st & 2)
        printk(KERN_CONT "EXL ");
    if (st & 1)
        printk(KERN_CONT "IE ");
    printk(KERN_CONT "\n");

    printk("Cause : %08lx\n", regs->cp0_cause);
    unsigned code = exc_code(regs);
    if (code >= 1 && code <= 5)
        printk("BadVA : %0*lx\n", w, regs->cp0_badvaddr);
    printk("PrId  : %08x (%s)\n", read_c0_prid(),
           __cpu_name[smp_processor_id()] ? __cpu_name[smp_processor_id()] : "");
}

void show_regs(struct pt_regs *regs) { __show_regs(regs); }

void show_code(unsigned long pc)
{
    printk("\nCode:");
    bool half = pc & 1;
    pc &= ~1UL;
    for (int i = -3; i < 6; i++) {
        if (half) {
            u16 insn;
            if (__get_user(insn, (const u16 *)pc + i)) {
                printk(KERN_CONT " (Bad address in epc)\n");
                break;
            }
            printk(KERN_CONT "%c%0*x%c", i ? ' ' : '<', 4, insn, i ? ' ' : '>');
        } else {
            u32 insn;
            if (__get_user(insn, (const u32 *)pc + i)) {
                printk(KERN_CONT " (Bad address in epc)\n");
                break;
            }
            printk(KERN_CONT "%c%0*x%c", i ? ' ' : '<', 8, insn, i ? ' ' : '>');
        }
    }
}

// The image's own text (the link map's bounds) when no symbol service says
// more, e.g. about module text.
extern char _stext[], _etext[];
#pragma weak _stext
#pragma weak _etext

static bool is_kernel_text(unsigned long addr)
{
    if (kernel_text_address)
        return kernel_text_address(addr);
    return _stext && addr >= (unsigned long)_stext && addr < (unsigned long)_etext;
}

void show_stacktrace(struct task_struct *task, const struct pt_regs *regs)
{
    const int w = 8;
    unsigned long sp = regs->regs[29];
    const unsigned long *stack = (const unsigned long *)sp;

    printk("Stack :");
    int i = 0;
    while ((unsigned long)stack & (PAGE_SIZE_4K - 1)) {
        if (i && (i % 8) == 0)
            printk(KERN_CONT "\n\t ");
        if (i > 39) {
            printk(KERN_CONT " ...");
            break;
        }
        unsigned long word;
        if (__get_user(word, stack++)) {
            printk(KERN_CONT " (Bad stack address)");
            break;
        }
        printk(KERN_CONT " %0*lx", w, word);
        i++;
    }
    printk(KERN_CONT "\n");

    unsigned long pc = regs->cp0_epc;
    if (raw_show_trace || user_mode(regs) || !is_kernel_text(pc) || !unwind_stack) {
        printk("Call Trace:");
        printk(KERN_CONT "\n");
        const unsigned long *p = (const unsigned long *)(sp & ~3UL);
        unsigned long end = (sp & ~(unsigned long)THREAD_MASK) + THREAD_SIZE;
        while ((unsigned long)p < end) {
            unsigned long addr;
            if (__get_user(addr, p++)) {
                printk(" (Bad stack address)");
                break;
            }
            if (is_kernel_text(addr))
                printk("[<%p>] %pS\n", (void *)addr, (void *)addr);
        }
    } else {
        printk("Call Trace:\n");
        unsigned long ra = regs->regs[31];
        do {
            printk("[<%p>] %pS\n", (void *)pc, (void *)pc);
            pc = unwind_stack(task, &sp, pc, &ra);
        } while (pc);
    }
    printk("\n");
}

void show_stack(struct task_struct *task, unsigned long *sp)
{
    struct pt_regs regs = {};
    if (sp) {
        regs.regs[29] = (unsigned long)sp;
    } else {
        // The walk starts in this function, whose frame the stack pointer
        // describes; its saved return address leads to the caller.
        unsigned long cur_sp, cur_ra, cur_pc;
        __asm__ __volatile__("move %0, $sp\n\tmove %1, $ra\n1:\tla %2, 1b"
                             : "=r"(cur_sp), "=r"(cur_ra), "=r"(cur_pc));
        regs.regs[29] = cur_sp;
        regs.regs[31] = cur_ra;
        regs.cp0_epc = cur_pc;
    }
    with_kernel_ds([&] { show_stacktrace(task, &regs); });
}

void show_registers(struct pt_regs *regs)
{
    const int w = 8;
    struct thread_info *ti = current_thread_info();
    __show_regs(regs);
    if (print_modules)
        print_modules();
    const char *comm = "";
    int pid = 0;
    if (task_comm_pid)
        task_comm_pid(ti->task, &comm, &pid);
    printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", comm, pid, ti, ti->task, w,
           ti->tp_value);
    unsigned long old = get_addr_limit();
    if (!user_mode(regs))
        set_addr_limit(KERNEL_ADDR_LIMIT);
    show_stacktrace(ti->task, regs);
    show_code(regs->cp0_epc);
    printk("\n");
    set_addr_limit(old);
}

void __noreturn die(const char *str, struct pt_regs *regs)
{
    int sig = kSigSegv;
    oops_enter();
    if (notify_die(DIE_OOPS, str, regs, 0, exc_code(regs), kSigSegv) == NOTIFY_STOP)
        sig = 0;
    if (console_loglevel)
        console_loglevel = 15;
    raw_spin_lock_irq(&die_lock);
    bust_spinlocks(1);
    printk("%s[#%d]:\n", str, ++die_counter);
    show_registers(regs);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    raw_spin_unlock_irq(&die_lock);
    oops_exit();

    if (in_interrupt())
        panic("Fatal exception in interrupt");
    if (panic_on_oops) {
        printk(KERN_EMERG "Fatal exception: panic in 5 seconds");
        if (__mdelay)
            __mdelay(5000);
        panic("Fatal exception");
    }
    if (do_exit)
        do_exit(sig);
    // Without a process layer the task cannot be ended.
    panic("Fatal exception");
}

void __noreturn cache_parity_error(void)
{
    const int w = 8;
    u32 reg_val;
    printk("Cache error exception:\n");
    printk("cp0_errorepc == %0*lx\n", w, (unsigned long)__read_32bit_c0_register(30, 0));
    reg_val = __read_32bit_c0_register(27, 0);
    printk("c0_cacheerr == %08x\n", reg_val);
    printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n",
           reg_val & (1u << 30) ? "secondary" : "primary", reg_val & (1u << 31) ? "data" : "insn");
    u32 prid = read_c0_prid();
    bool r6_mips = (cpu_data[0].isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)) &&
                   (prid & PRID_COMP_MASK) == PRID_COMP_MIPS;
    if (r6_mips)
        pr_err("Error bits: %s%s%s%s%s%s%s%s\n", reg_val & (1u << 29) ? "ED " : "",
               reg_val & (1u << 28) ? "ET " : "", reg_val & (1u << 27) ? "ES " : "",
               reg_val & (1u << 26) ? "EE " : "", reg_val & (1u << 25) ? "EB " : "",
               reg_val & (1u << 24) ? "EI " : "", reg_val & (1u << 23) ? "E1 " : "",
               reg_val & (1u << 22) ? "E0 " : "");
    else
        pr_err("Error bits: %s%s%s%s%s%s%s\n", reg_val & (1u << 29) ? "ED " : "",
               reg_val & (1u << 28) ? "ET " : "", reg_val & (1u << 26) ? "EE " : "",
               reg_val & (1u << 25) ? "EB " : "", reg_val & (1u << 24) ? "EI " : "",
               reg_val & (1u << 23) ? "E1 " : "", reg_val & (1u << 22) ? "E0 " : "");
    printk("IDX: 0x%08x\n", reg_val & ((1u << 22) - 1));
    if (reg_val & (1u << 22))
        printk("DErrAddr0: 0x%0*lx\n", w, (unsigned long)__read_32bit_c0_register(26, 1));
    if (reg_val & (1u << 23))
        printk("DErrAddr1: 0x%0*lx\n", w, (unsigned long)__read_32bit_c0_register(27, 1));
    panic("Can't handle the cache error!");
}

// --- Second-level handlers -------------------------------------------------

void do_be(struct pt_regs *regs)
{
    const int w = 8;
    bool data = regs->cp0_cause & 4;
    int action = MIPS_BE_FATAL;
    const struct exception_table_entry *fixup = nullptr;

    if (data && !user_mode(regs)) {
        unsigned long epc = exception_epc(regs);
        for (const auto *e = __start___dbe_table; e < __stop___dbe_table; e++)
            if (e->insn == epc) {
                fixup = e;
                break;
            }
        if (!fixup && search_module_dbetables)
            fixup = search_module_dbetables(epc);
    }
    if (fixup)
        action = MIPS_BE_FIXUP;
    if (board_be_handler)
        action = board_be_handler(regs, fixup != nullptr);

    switch (action) {
    case MIPS_BE_DISCARD:
        return;
    case MIPS_BE_FIXUP:
        if (fixup) {
            regs->cp0_epc = fixup->nextinsn;
            return;
        }
        break;
    default:
        break;
    }

    printk(KERN_ALERT "%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction",
           w, regs->cp0_epc, w, regs->regs[31]);
    if (notify_die(DIE_OOPS, "bus error", regs, 0, exc_code(regs), kSigBus) == NOTIFY_STOP)
        return;
    die_if_kernel("Oops", regs);
    force_sig_plain(kSigBus);
}

void do_ov(struct pt_regs *regs)
{
    die_if_kernel("Integer overflow", regs);
    force_sig_fault(kSigFpe, kFaultClass | kFpeIntOvf, regs->cp0_epc);
}

int process_fpemu_return(int sig, void *fault_addr, unsigned long fcr31)
{
    switch (sig) {
    case 0:
        return 0;
    case kSigFpe: {
        unsigned long causes = fcr31 & ((fcr31 & 0xf80) << 5);
        int code = 0;
        if (causes & 0x10000)
            code = kFpeFltInv;
        else if (causes & 0x8000)
            code = kFpeFltDiv;
        else if (causes & 0x4000)
            code = kFpeFltOvf;
        else if (causes & 0x2000)
            code = kFpeFltUnd;
        else if (causes & 0x1000)
            code = kFpeFltRes;
        force_sig_fault(kSigFpe, kFaultClass | code, (unsigned long)fault_addr);
        return 1;
    }
    case kSigBus:
        force_sig_fault(kSigBus, kFaultClass | kBusAdrErr, (unsigned long)fault_addr);
        return 1;
    case kSigSegv:
        force_sig_fault(kSigSegv, kFaultClass | (fault_addr_mapped && fault_addr_mapped((unsigned long)fault_addr) ? 2 : kSegvMapErr),
                        (unsigned long)fault_addr);
        return 1;
    default:
        force_sig_plain(sig);
        return 1;
    }
}

void do_fpe(struct pt_regs *regs, unsigned long fcr31)
{
    if (notify_die(DIE_FP, "FP exception", regs, 0, exc_code(regs), kSigFpe) == NOTIFY_STOP)
        return;
    __asm__ __volatile__(".set push\n\t.set hardfloat\n\tctc1 %0, $31\n\t.set pop" ::"r"(fcr31 & 0xfffc0fff));
    local_irq_enable();
    die_if_kernel("FP exception in kernel code", regs);
    if (fcr31 & 0x20000) {
        void *fault_addr = nullptr;
        unsigned long csr = 0;
        int sig = run_fp_emulator(regs, 1, &fault_addr, &csr);
        process_fpemu_return(sig, fault_addr, csr);
        return;
    }
    process_fpemu_return(kSigFpe, (void *)regs->cp0_epc, fcr31);
}

void do_trap_or_bp(struct pt_regs *regs, unsigned int code, const char *str)
{
    char b[40];
    if (notify_die(DIE_TRAP, str, regs, code, exc_code(regs), kSigTrap) == NOTIFY_STOP)
        return;
    switch (code) {
    case BRK_OVERFLOW:
    case BRK_DIVZERO:
        snprintf(b, sizeof(b), "%s instruction in kernel code", str);
        die_if_kernel(b, regs);
        force_sig_fault(kSigFpe, kFaultClass | (code == BRK_DIVZERO ? kFpeIntDiv : kFpeIntOvf),
                        regs->cp0_epc);
        break;
    case BRK_BUG:
        die_if_kernel("Kernel bug detected", regs);
        force_sig_plain(kSigTrap);
        break;
    case BRK_MEMU:
        if (dsemul_return(regs))
            return;
        die_if_kernel("Math emu break/trap", regs);
        force_sig_plain(kSigTrap);
        break;
    default:
        snprintf(b, sizeof(b), "%s instruction in kernel code", str);
        die_if_kernel(b, regs);
        force_sig_plain(kSigTrap);
    }
}

void do_bp(struct pt_regs *regs)
{
    unsigned long epc = exception_epc(regs);
    u32 opcode;
    long err;
    unsigned long old = get_addr_limit();
    if (!user_mode(regs))
        set_addr_limit(KERNEL_ADDR_LIMIT);
    err = __get_user(opcode, (const u32 *)epc);
    set_addr_limit(old);
    if (err) {
        force_sig_plain(kSigSegv);
        return;
    }
    unsigned int bcode = swap_break_code((opcode >> 6) & ((1 << 20) - 1));
    if (bcode == BRK_KPROBE_BP &&
        notify_die(DIE_BREAK, "debug", regs, bcode, exc_code(regs), kSigTrap) == NOTIFY_STOP)
        return;
    if (bcode == BRK_KPROBE_SSTEPBP &&
        notify_die(DIE_SSTEPBP, "single_step", regs, bcode, exc_code(regs), kSigTrap) == NOTIFY_STOP)
        return;
    do_trap_or_bp(regs, bcode, "Break");
}

void do_tr(struct pt_regs *regs)
{
    unsigned long epc = exception_epc(regs);
    u32 opcode;
    long err;
    unsigned long old = get_addr_limit();
    if (!user_mode(regs))
        set_addr_limit(KERNEL_ADDR_LIMIT);
    err = __get_user(opcode, (const u32 *)epc);
    set_addr_limit(old);
    if (err) {
        force_sig_plain(kSigSegv);
        return;
    }
    unsigned int tcode = 0;
    if ((opcode >> 26) == 0)  // register forms carry a code
        tcode = (opcode >> 6) & ((1 << 10) - 1);
    do_trap_or_bp(regs, tcode, "Trap");
}

int simulate_llsc(struct pt_regs *regs, unsigned int opcode)
{
    unsigned int op = opcode >> 26;
    if (op != 0x30 && op != 0x38)
        return -1;
    unsigned long vaddr = regs->regs[(opcode >> 21) & 31] + (s16)(opcode & 0xffff);
    unsigned int rt = (opcode >> 16) & 31;
    if (vaddr & 3)
        return kSigBus;
    struct task_struct *cur = current_task();
    if (op == 0x30) {
        u32 value;
        if (!access_ok(VERIFY_READ, vaddr, 4) || __get_user(value, (const u32 *)vaddr))
            return kSigSegv;
        ll_bit = (!ll_task || ll_task == cur) ? 1 : 0;
        ll_task = cur;
        if (rt)
            regs->regs[rt] = value;
        return 0;
    }
    if (ll_bit == 0 || ll_task != cur) {
        if (rt)
            regs->regs[rt] = 0;
        return 0;
    }
    if (!access_ok(VERIFY_WRITE, vaddr, 4) || __put_user(regs->regs[rt], (u32 *)vaddr))
        return kSigSegv;
    if (rt)
        regs->regs[rt] = 1;
    return 0;
}

int simulate_rdhwr_normal(struct pt_regs *regs, unsigned int opcode)
{
    if ((opcode & 0x3f) != 0x3b)
        return -1;
    if (rzd_simulate_opcode && rzd_simulate_opcode(regs, opcode) == 0)
        return 0;
    if ((opcode >> 26) != 0x1f)
        return -1;
    unsigned int rd = (opcode >> 11) & 31, rt = (opcode >> 16) & 31;
    struct thread_info *ti = current_thread_info();
    unsigned long value;
    switch (rd) {
    case 0:
        value = smp_processor_id();
        break;
    case 1:
        value = min(cpu_data[0].dcache.linesz, cpu_data[0].icache.linesz);
        break;
    case 2:
        value = read_c0_count();
        break;
    case 3:
        value = 2;
        break;
    case 29:
        value = ti->tp_value;
        break;
    default:
        return 0;  // skipped, nothing written
    }
    if (rt)
        regs->regs[rt] = value;
    return 0;
}

static int simulate_sync(struct pt_regs *regs, unsigned int opcode)
{
    if ((opcode >> 26) == 0 && (opcode & 0x3f) == 0xf)
        return 0;
    return -1;
}

static bool is_fp_insn(unsigned int opcode)
{
    switch (opcode >> 26) {
    case 0x11: case 0x13: case 0x31: case 0x35: case 0x39: case 0x3d:
        return true;
    }
    return false;
}

static int fp_emulate(struct pt_regs *regs)
{
    void *fault_addr = nullptr;
    unsigned long csr = 0;
    int sig = run_fp_emulator(regs, 0, &fault_addr, &csr);
    if (sig == kSigIll && !(current_fpu_context && current_fpu_context()))
        return kSigIll;
    process_fpemu_return(sig, fault_addr, csr);
    return 0;
}

void do_ri(struct pt_regs *regs)
{
    unsigned long old_epc = regs->cp0_epc;
    unsigned long old31 = regs->regs[31];
    int status = -1;

    if (notify_die(DIE_RI, "RI Fault", regs, 0, exc_code(regs), kSigIll) == NOTIFY_STOP)
        return;
    die_if_kernel("Reserved instruction in kernel code", regs);

    unsigned long epc = exception_epc(regs);
    if (compute_return_epc(regs) < 0)
        return;
    u32 opcode;
    if (!access_ok(VERIFY_READ, epc, 4) || __get_user(opcode, (const u32 *)epc))
        status = kSigSegv;

    if (status < 0 && !(cpu_data[0].options & MIPS_CPU_LLSC))
        status = simulate_llsc(regs, opcode);
    if (status < 0)
        status = simulate_rdhwr_normal(regs, opcode);
    if (status < 0)
        status = simulate_sync(regs, opcode);
    if (status < 0 && is_fp_insn(opcode)) {
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        status = fp_emulate(regs);
    }
    if (status < 0)
        status = kSigIll;
    if (status > 0) {
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        force_sig_plain(status);
    }
}

void do_cpu(struct pt_regs *regs)
{
    unsigned int cpid = (regs->cp0_cause >> 28) & 3;
    if (cpid == 2) {
        raw_notifier_call_chain(&cu2_chain, 0, regs);
        return;
    }
    die_if_kernel("do_cpu invoked from kernel context!", regs);

    if (cpid == 3) {
        const struct cpuinfo_mips &c = cpu_data[0];
        if ((c.options & MIPS_CPU_FPU) ||
            !(c.isa_level & (MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6))) {
            force_sig_plain(kSigIll);
            return;
        }
        cpid = 1;
    }
    if (cpid == 1) {
        if (init_fp_context_if_unused)
            init_fp_context_if_unused();
        int sig = fp_emulate(regs);
        if (sig)
            force_sig_plain(sig);
        return;
    }

    // Unit 0: a CP0 instruction from user mode.
    unsigned long old_epc = regs->cp0_epc, old31 = regs->regs[31];
    unsigned long epc = exception_epc(regs);
    int status = -1;
    if (compute_return_epc(regs) < 0)
        return;
    u32 opcode;
    if (!access_ok(VERIFY_READ, epc, 4) || __get_user(opcode, (const u32 *)epc))
        status = kSigSegv;
    if (status < 0 && !(cpu_data[0].options & MIPS_CPU_LLSC))
        status = simulate_llsc(regs, opcode);
    if (status < 0)
        status = simulate_rdhwr_normal(regs, opcode);
    if (status < 0)
        status = kSigIll;
    if (status > 0) {
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        force_sig_plain(status);
    }
}

void do_msa_fpe(struct pt_regs *regs, unsigned int msacsr)
{
    if (notify_die(DIE_MSAFP, "MSA FP exception", regs, 0, exc_code(regs), kSigFpe) == NOTIFY_STOP)
        return;
    __asm__ __volatile__(".word 0x783e0819" ::: "memory");  // ctcmsa MSACSR, zero: clear causes
    local_irq_enable();
    die_if_kernel("do_msa_fpe invoked from kernel context!", regs);
    force_sig_plain(kSigFpe);
}

void do_msa(struct pt_regs *regs) { force_sig_plain(kSigIll); }
void do_mdmx(struct pt_regs *regs) { force_sig_plain(kSigIll); }

void do_dsp(struct pt_regs *regs)
{
    if (cpu_data[0].ases & MIPS_ASE_DSP)
        panic("Unexpected DSP exception");
    force_sig_plain(kSigIll);
}

void do_mt(struct pt_regs *regs)
{
    static const char *const names[] = {
        "Thread Underflow\n",         "Thread Overflow\n",
        "Invalid YIELD Qualifier\n",  "Gating Storage Exception\n",
        "YIELD Scheduler Exception\n", "Gating Storage Scheduler Exception\n",
    };
    u32 vpecontrol = __read_32bit_c0_register(1, 1);
    unsigned int subcode = (vpecontrol >> 16) & 7;
    if (subcode < ARRAY_SIZE(names))
        printk(KERN_DEBUG "%s", names[subcode]);
    else
        printk(KERN_DEBUG "*** UNKNOWN THREAD EXCEPTION %d ***\n", subcode);
    die_if_kernel("MIPS MT Thread exception in kernel", regs);
    force_sig_plain(kSigIll);
}

void do_reserved(struct pt_regs *regs)
{
    __show_regs(regs);
    panic("Caught reserved exception %ld - should not happen.", (long)exc_code(regs));
}

void do_mcheck(struct pt_regs *regs)
{
    const int w = 8;
    bool multi_match = regs->cp0_status & 0x00200000;
    show_regs(regs);
    if (multi_match) {
        pr_err("Index\t: %0x\n", read_c0_index());
        pr_err("Pagemask: %0x\n", read_c0_pagemask());
        pr_err("EntryHi : %0*lx\n", w, (unsigned long)read_c0_entryhi());
        pr_err("EntryLo0: %0*lx\n", w, (unsigned long)read_c0_entrylo0());
        pr_err("EntryLo1: %0*lx\n", w, (unsigned long)read_c0_entrylo1());
        pr_err("Wired   : %0x\n", read_c0_wired());
        pr_err("Pagegrain: %0x\n", __read_32bit_c0_register(5, 1));
        pr_err("\n");
        dump_tlb_all();
    }
    with_kernel_ds([&] { show_code(regs->cp0_epc); });
    panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.",
          multi_match ? "" : "not ");
}

void do_ftlb(struct pt_regs *regs)
{
    pr_err("FTLB error exception\n");
    cache_parity_error();
}

void do_watch(struct pt_regs *regs)
{
    write_c0_cause(read_c0_cause() & ~(1u << 22));
    if (current_thread_info()->flags & (1u << TIF_LOAD_WATCH)) {
        mips_read_watch_registers();
        local_irq_enable();
        force_sig_plain(kSigTrap);
    } else {
        mips_clear_watch_registers();
        local_irq_enable();
    }
}

void __noreturn nmi_exception_handler(struct pt_regs *regs)
{
    char str[100];
    raw_notifier_call_chain(&nmi_chain, 0, regs);
    bust_spinlocks(1);
    snprintf(str, 100, "CPU%d NMI taken, CP0_EPC=%lx\n", smp_processor_id(), regs->cp0_epc);
    regs->cp0_epc = __read_32bit_c0_register(30, 0);
    die(str, regs);
}

void ejtag_exception_handler(struct pt_regs *regs)
{
    const int w = 8;
    unsigned long depc = __read_32bit_c0_register(24, 0);
    unsigned int debug = __read_32bit_c0_register(23, 0);
    printk(KERN_DEBUG "SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
    printk(KERN_DEBUG "c0_depc = %0*lx, DEBUG = %08x\n", w, depc, debug);
    if (debug & 0x80000000u) {
        unsigned long old_epc = regs->cp0_epc, old_ra = regs->regs[31];
        regs->cp0_epc = depc;
        compute_return_epc(regs);
        depc = regs->cp0_epc;
        regs->cp0_epc = old_epc;
        regs->regs[31] = old_ra;
    } else {
        depc += 4;
    }
    __write_32bit_c0_register(24, 0, depc);
}

// --- Watch registers ---------------------------------------------------------

static u32 read_watchlo(int i)
{
    switch (i) {
    case 0: return __read_32bit_c0_register(18, 0);
    case 1: return __read_32bit_c0_register(18, 1);
    case 2: return __read_32bit_c0_register(18, 2);
    case 3: return __read_32bit_c0_register(18, 3);
    case 4: return __read_32bit_c0_register(18, 4);
    case 5: return __read_32bit_c0_register(18, 5);
    case 6: return __read_32bit_c0_register(18, 6);
    default: return __read_32bit_c0_register(18, 7);
    }
}
static void write_watchlo(int i, u32 v)
{
    switch (i) {
    case 0: __write_32bit_c0_register(18, 0, v); break;
    case 1: __write_32bit_c0_register(18, 1, v); break;
    case 2: __write_32bit_c0_register(18, 2, v); break;
    case 3: __write_32bit_c0_register(18, 3, v); break;
    case 4: __write_32bit_c0_register(18, 4, v); break;
    case 5: __write_32bit_c0_register(18, 5, v); break;
    case 6: __write_32bit_c0_register(18, 6, v); break;
    default: __write_32bit_c0_register(18, 7, v); break;
    }
}
static u32 read_watchhi(int i)
{
    switch (i) {
    case 0: return __read_32bit_c0_register(19, 0);
    case 1: return __read_32bit_c0_register(19, 1);
    case 2: return __read_32bit_c0_register(19, 2);
    case 3: return __read_32bit_c0_register(19, 3);
    case 4: return __read_32bit_c0_register(19, 4);
    case 5: return __read_32bit_c0_register(19, 5);
    case 6: return __read_32bit_c0_register(19, 6);
    default: return __read_32bit_c0_register(19, 7);
    }
}
static void write_watchhi(int i, u32 v)
{
    switch (i) {
    case 0: __write_32bit_c0_register(19, 0, v); break;
    case 1: __write_32bit_c0_register(19, 1, v); break;
    case 2: __write_32bit_c0_register(19, 2, v); break;
    case 3: __write_32bit_c0_register(19, 3, v); break;
    case 4: __write_32bit_c0_register(19, 4, v); break;
    case 5: __write_32bit_c0_register(19, 5, v); break;
    case 6: __write_32bit_c0_register(19, 6, v); break;
    default: __write_32bit_c0_register(19, 7, v); break;
    }
}

void mips_install_watch_registers(void)
{
    struct mips_watch_state *w = current_watch_state ? current_watch_state() : nullptr;
    int n = cpu_data[0].watch_reg_use_cnt;
    if (!w)
        return;
    if (n > 4)
        __asm__ __volatile__("break 12");
    for (int i = n - 1; i >= 0; i--) {
        write_watchlo(i, w->watchlo[i]);
        write_watchhi(i, 0x40000007u | w->watchhi[i]);
    }
}

void mips_read_watch_registers(void)
{
    struct mips_watch_state *w = current_watch_state ? current_watch_state() : nullptr;
    int n = cpu_data[0].watch_reg_use_cnt;
    if (!w)
        return;
    for (int i = 0; i < n; i++)
        w->watchhi[i] = read_watchhi(i) & 0xfff;
    if (n == 1 && (w->watchhi[0] & 7) == 0)
        w->watchhi[0] |= w->watchlo[0] & 7;
}

void mips_clear_watch_registers(void)
{
    int n = cpu_data[0].watch_reg_count;
    for (int i = 0; i < n && i < 8; i++)
        write_watchlo(i, 0);
}

void mips_probe_watch_registers(struct cpuinfo_mips *c)
{
    if (!(c->options & MIPS_CPU_WATCH))
        return;
    for (int i = 0; i < 4; i++) {
        write_watchlo(i, 7);
        u32 t = read_watchlo(i);
        write_watchlo(i, 0);
        c->watch_reg_masks[i] = t & 7;
        write_watchhi(i, 0xff8);
        t = read_watchhi(i);
        c->watch_reg_masks[i] |= t & 0xff8;
        c->watch_reg_count = i + 1;
        c->watch_reg_use_cnt = i + 1;
        if (!(t & 0x80000000u))
            return;
    }
    for (int i = 4; i < 7; i++) {
        if (!(read_watchhi(i - 1) & 0x80000000u))
            return;
        c->watch_reg_count = i + 1;
    }
}

int wait_on_fp_mode_switch(void *word)
{
    if (schedule)
        schedule();
    return 0;
}

}  // extern "C"

namespace {
// Accepted for the cache-parity options of other processors; nothing to do.
int parity_option(char *) { return 1; }
}  // namespace

__setup("rdhwr_noopt", setup_rdhwr_noopt);
__setup("noulri", setup_noulri);
__setup("raw_show_trace", setup_raw_show_trace);
__setup_param("nol1par", nol1par, parity_option, 0);
__setup_param("nol2par", nol2par, parity_option, 0);
arch_initcall(trap_pm_init);

extern "C" {
// One idle step: the chosen wait routine, or just interrupts on.
void arch_cpu_idle(void)
{
    if (cpu_wait)
        cpu_wait();
    else
        local_irq_enable();
}
}

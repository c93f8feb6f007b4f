// The processor side of creating a task: its register frame at the top of
// its stack and the saved context its first switch returns into.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <vexlo/irqflags.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>

// The user-register frame at the top of a task's kernel stack.
static inline struct pt_regs *task_pt_regs_of(struct task_struct *t)
{
    return reinterpret_cast<struct pt_regs *>(static_cast<char *>(t->stack) + THREAD_SIZE - 32) - 1;
}

extern "C" {

void ret_from_kernel_thread(void);
void ret_from_fork(void);

int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, struct task_struct *p)
{
    struct thread_info *ti = task_thread_info(p);
    char *top = static_cast<char *>(p->stack) + THREAD_SIZE - 32;
    struct pt_regs *childregs = reinterpret_cast<struct pt_regs *>(top) - 1;
    struct pt_regs *parent_regs = task_pt_regs_of(current);
    p->set_child_tid = p->clear_child_tid = nullptr;
    p->thread.cp0_status = read_c0_status() & ~(ST0_CU1 | 0x40000000u);
    if (p->flags & PF_KTHREAD) {
        memset(childregs, 0, sizeof(*childregs));
        ti->addr_limit = KERNEL_ADDR_LIMIT;
        p->thread.reg16 = usp;  // the function
        p->thread.reg17 = arg;
        p->thread.reg29 = (unsigned long)childregs;
        p->thread.reg30 = 0;
        p->thread.reg31 = (unsigned long)ret_from_kernel_thread;
        childregs->cp0_status = p->thread.cp0_status | ST0_EXL;
        return 0;
    }
    // A user thread starts from a copy of its parent's frame with a
    // successful result of 0.
    *childregs = *parent_regs;
    childregs->regs[7] = 0;  // a3: no error
    childregs->regs[2] = 0;  // v0: 0
    if (usp)
        childregs->regs[29] = usp;
    ti->addr_limit = USER_ADDR_LIMIT;
    p->thread.reg29 = (unsigned long)childregs;
    p->thread.reg31 = (unsigned long)ret_from_fork;
    childregs->cp0_status &= ~(ST0_CU1 | 0x40000000u);
    clear_bit(TIF_USEDFPU, &ti->flags);
    clear_bit(TIF_USEDMSA, &ti->flags);
    clear_bit(TIF_MSA_CTX_LIVE, &ti->flags);
    if (clone_flags & 0x00080000)  // CLONE_SETTLS: the fourth argument
        ti->tp_value = parent_regs->regs[7];
    return 0;
}

}  // extern "C"

// Prologue analysis and one-step unwinding, for where a sleeping task
// waits and for backtraces.
struct mips_frame_info {
    void *func;
    unsigned long func_size;
    int frame_size;
    int pc_offset;
};

extern "C" {

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *size, unsigned long *offset);
int __kernel_text_address(unsigned long addr);
void ret_from_fork(void) __attribute__((weak));
void ret_from_irq(void) __attribute__((weak));
void ret_from_exception(void) __attribute__((weak));
void __schedule(void);

static struct mips_frame_info schedule_mfi;

int get_frame_info(struct mips_frame_info *info)
{
    const u32 *ip = static_cast<const u32 *>(info->func);
    info->frame_size = 0;
    info->pc_offset = -1;
    if (!ip)
        return -1;
    unsigned long max_insns = info->func_size / 4;
    if (!max_insns || max_insns > 128)
        max_insns = 128;
    for (unsigned long i = 0; i < max_insns; i++, ip++) {
        u32 w = *ip;
        u32 op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, fn = w & 63;
        if (op == 2 || op == 3 || (op == 0 && (fn == 8 || fn == 9)))
            break;
        if (!info->frame_size) {
            if ((op == 0x09 || op == 0x19) && rs == 29 && rt == 29)  // addiu / daddiu sp, sp, -n
                info->frame_size = -(s16)(w & 0xffff);
            continue;
        }
        if ((op == 0x2b || op == 0x3f) && rs == 29 && rt == 31) {  // sw / sd ra, n(sp)
            info->pc_offset = (s16)(w & 0xffff) / (int)sizeof(long);
            return 0;
        }
    }
    return 1;
}

static int frame_info_init(void)
{
    unsigned long size = 0, ofs;
    kallsyms_lookup_size_offset((unsigned long)__schedule, &size, &ofs);
    schedule_mfi.func = reinterpret_cast<void *>(__schedule);
    schedule_mfi.func_size = size;
    get_frame_info(&schedule_mfi);
    if (schedule_mfi.pc_offset < 0)
        printk("Can't analyze schedule() prologue at %p\n", reinterpret_cast<void *>(schedule));
    return 0;
}
arch_initcall(frame_info_init);

unsigned long thread_saved_pc(struct task_struct *tsk)
{
    struct thread_struct *t = &tsk->thread;
    if (ret_from_fork && t->reg31 == (unsigned long)ret_from_fork)
        return t->reg31;
    if (schedule_mfi.pc_offset < 0)
        return 0;
    return reinterpret_cast<unsigned long *>(t->reg29)[schedule_mfi.pc_offset];
}

unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long *sp, unsigned long pc,
                                      unsigned long *ra)
{
    if (!stack_page)
        return 0;
    // An exception's return path: the interrupted context is the register
    // frame at sp. Unwinding goes on into it only when it interrupted
    // kernel code and lies wholly on this stack.
    if ((ret_from_irq && pc == (unsigned long)ret_from_irq) ||
        (ret_from_exception && pc == (unsigned long)ret_from_exception)) {
        if (*sp < stack_page || *sp + sizeof(struct pt_regs) > stack_page + THREAD_SIZE - 32)
            return 0;
        auto *regs = reinterpret_cast<struct pt_regs *>(*sp);
        if ((regs->cp0_status & 0x18) == 0x10)
            return 0;
        unsigned long epc = regs->cp0_epc;
        if (!__kernel_text_address(epc))
            return 0;
        *sp = regs->regs[29];
        *ra = regs->regs[31];
        return epc;
    }
    unsigned long size, ofs;
    if (!kallsyms_lookup_size_offset(pc, &size, &ofs))
        return 0;
    if (ofs == 0) {
        pc = *ra;
        *ra = 0;
        return pc;
    }
    struct mips_frame_info info;
    info.func = reinterpret_cast<void *>(pc - ofs);
    info.func_size = ofs;
    int leaf = get_frame_info(&info);
    if (leaf < 0)
        return 0;
    if (*sp < stack_page || *sp + info.frame_size > stack_page + THREAD_SIZE - 32)
        return 0;
    if (leaf) {
        pc = pc != *ra ? *ra : 0;
    } else {
        pc = reinterpret_cast<unsigned long *>(*sp)[info.pc_offset];
    }
    *sp += info.frame_size;
    *ra = 0;
    return __kernel_text_address(pc) ? pc : 0;
}

unsigned long unwind_stack(struct task_struct *task, unsigned long *sp, unsigned long pc, unsigned long *ra)
{
    // Backtrace printers pass no task for the running one.
    if (!task)
        task = current;
    return unwind_stack_by_address((unsigned long)task->stack, sp, pc, ra);
}

unsigned long get_wchan(struct task_struct *task)
{
    if (!task || task == current || task->state == TASK_RUNNING || !task->stack)
        return 0;
    unsigned long pc = thread_saved_pc(task);
    unsigned long sp = task->thread.reg29 + schedule_mfi.frame_size;
    unsigned long ra = 0;
    while (pc && in_sched_functions(pc))
        pc = unwind_stack(task, &sp, pc, &ra);
    return pc;
}

}  // extern "C"

// The last steps of restart, halt and power-off, and the board's name.
extern "C" {

extern void (*_machine_restart)(char *command);
extern void (*_machine_halt)(void);
extern void (*pm_power_off)(void);
void smp_send_stop(void);
void udelay(unsigned long usecs);
void do_kernel_restart(char *cmd);

static char mips_machine_name[64] = "Unknown";

static __noreturn void halt_here(void)
{
    local_irq_disable();
    // WAIT with interrupts off never returns: the processor rests.
    for (;;)
        __asm__ __volatile__("wait");
}

void machine_restart(char *command)
{
    if (_machine_restart)
        _machine_restart(command);
    smp_send_stop();
    do_kernel_restart(command);
    for (int i = 0; i < 1000; i++)
        udelay(1000);
    printk(KERN_EMERG "Reboot failed -- System halted\n");
    halt_here();
}

// The board's halt and power-off routines need not return (a halt spins
// for ever), so the other processor stops first: nothing may go on running
// user tasks on a box that has been halted.
void machine_halt(void)
{
    smp_send_stop();
    if (_machine_halt)
        _machine_halt();
    halt_here();
}

void machine_power_off(void)
{
    smp_send_stop();
    if (pm_power_off)
        pm_power_off();
    halt_here();
}

void mips_set_machine_name(const char *name)
{
    if (!name)
        return;
    strlcpy(mips_machine_name, name, sizeof(mips_machine_name));
    printk(KERN_INFO "MIPS: machine is %s\n", mips_machine_name);
}

char *mips_get_machine_name(void) { return mips_machine_name; }

}  // extern "C"

extern "C" {

// Enters user mode at pc with the given stack on the next return to user:
// no coprocessor usable (a cleared CU0 is how the exception entry knows the
// frame came from user mode), user mode, interrupts on after ERET.
extern int randomize_va_space;
unsigned int get_random_int(void);

// No processor state of the old program needs dropping at exec: the FP
// context goes at start_thread.
void flush_thread(void) {}
void exit_thread(void) {}

void _save_fp(struct task_struct *tsk);

// The child starts from a copy of the parent: live hardware state the
// parent still holds in registers is saved into it first.
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
    if (cpu_has_fpu && (current_thread_info()->flags & (1u << TIF_USEDFPU)))
        _save_fp(current);
    if (cpu_has_dsp)
        save_dsp(current);
    *dst = *src;
    return 0;
}

void show_regs(struct pt_regs *regs);
void dump_stack(void);
int smp_call_function(void (*func)(void *info), void *info, int wait);

// A register and stack dump of this processor: the interrupted registers
// first when it was interrupted.
void arch_dump_stack(void *info)
{
    if (struct pt_regs *regs = current_thread_info()->regs)
        show_regs(regs);
    dump_stack();
}

void arch_trigger_all_cpu_backtrace(void) { smp_call_function(arch_dump_stack, nullptr, 1); }

// The initial user stack pointer of a new program: moved down by up to a
// page at random unless randomisation is off, always 8-byte aligned.
unsigned long arch_align_stack(unsigned long sp)
{
    if (!(current->personality & 0x00040000) && randomize_va_space)
        sp -= get_random_int() & 0xfff;
    return sp & ~7ul;
}

void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp)
{
    // A new program starts in user mode with no coprocessor and no FP
    // context: its first FP instruction sets one up afresh.
    regs->cp0_status = (regs->cp0_status & ~(ST0_CU0 | ST0_CU1 | 0x04000000u | 0x1fu)) | 0x13u;
    regs->cp0_epc = pc;
    regs->regs[29] = sp;
    current->flags &= ~PF_USED_MATH;
    clear_bit(TIF_USEDFPU, &current_thread_info()->flags);
    if (cpu_has_dsp) {
        clear_dsp();
        memset(&current->thread.dsp, 0, sizeof(current->thread.dsp));
    }
    clear_bit(TIF_USEDMSA, &current_thread_info()->flags);
    clear_bit(TIF_MSA_CTX_LIVE, &current_thread_info()->flags);
}

}  // extern "C"

extern "C" {

// The name and process number the fault and trap reports show.
void task_comm_pid(struct task_struct *t, const char **comm, int *pid)
{
    *comm = t->comm;
    *pid = t->pid;
}

}  // extern "C"

// The floating-point register mode of a process, for prctl. This
// processor has no FPU: every thread's FP context is emulated, so a change
// drops the caller's context, waits until the group's other threads have
// been switched out once and sets the mode bits of each thread.
#include <asm/thread_info.h>
#include <vexlo/cpumask.h>
#include <vexlo/mm_types.h>
#include <vexlo/sched/signal.h>

extern "C" {

int mips_get_process_fp_mode(struct task_struct *task)
{
    int value = 0;
    if (!test_tsk_thread_flag(task, TIF_32BIT_FPREGS))
        value |= 1;  // FR
    if (test_tsk_thread_flag(task, TIF_HYBRID_FPREGS))
        value |= 2;  // FRE
    return value;
}

int mips_set_process_fp_mode(struct task_struct *task, unsigned int value)
{
    if (value & ~3u)
        return -122;
    // An emulated FPU offers every mode; a hardware one only those it has:
    // 64-bit registers when its implementation register says so, the
    // hybrid mode with the processor option, and no 32-bit mode on
    // release 6.
    if (cpu_has_fpu) {
        const struct cpuinfo_mips &c = cpu_data[0];
        if ((value & 1) && !(c.fpu_id & 0x00400000))
            return -122;
        if ((value & 2) && !(c.options & MIPS_CPU_FRE))
            return -122;
        if (!(value & 1) && (c.isa_level & 0x300))
            return -122;
    }
    // The caller's group gives up its FP context: the next FP instruction
    // sets up a fresh one in the new mode.
    if (task->signal == current->signal) {
        if (cpu_has_fpu && test_tsk_thread_flag(current, TIF_USEDFPU)) {
            _save_fp(current);
            write_c0_status(read_c0_status() & ~ST0_CU1);
        }
        task_pt_regs_of(current)->cp0_status &= ~ST0_CU1;
        clear_tsk_thread_flag(current, TIF_USEDFPU);
    }
    auto *mm = static_cast<struct mm_struct *>(task->mm);
    if (mm)
        atomic_set(&mm->fp_mode_switching, 1);
    smp_mb();
    // Every other thread of the group is switched out once, so none still
    // runs with a context in the old mode.
    if (__builtin_popcountl(cpu_online_mask->bits[0]) > 1) {
        unsigned long flags;
        spin_lock_irqsave(&task->sighand->siglock, flags);
        struct task_struct *t;
        for_each_thread(task, t) {
            if (t == current)
                continue;
            unsigned long switches = t->nvcsw + t->nivcsw;
            while (t->nvcsw + t->nivcsw == switches && t->state != TASK_DEAD && !t->exit_state) {
                spin_unlock_irqrestore(&task->sighand->siglock, flags);
                _cond_resched();
                spin_lock_irqsave(&task->sighand->siglock, flags);
            }
        }
        spin_unlock_irqrestore(&task->sighand->siglock, flags);
    }
    struct task_struct *t;
    for_each_thread(task, t) {
        if (value & 1) {
            clear_tsk_thread_flag(t, TIF_32BIT_FPREGS);
        } else {
            set_tsk_thread_flag(t, TIF_32BIT_FPREGS);
            clear_tsk_thread_flag(t, TIF_MSA_CTX_LIVE);
        }
        if (value & 2)
            set_tsk_thread_flag(t, TIF_HYBRID_FPREGS);
        else
            clear_tsk_thread_flag(t, TIF_HYBRID_FPREGS);
    }
    if (mm)
        atomic_set(&mm->fp_mode_switching, 0);
    return 0;
}

}  // extern "C"

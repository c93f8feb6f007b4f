/* The record at the base of every kernel stack. In kernel mode $28 (gp)
 * always holds the running thread's, so the processor number and the
 * preemption count are one load away. Offsets are shared with assembly. */
#pragma once

#define THREAD_SIZE 8192
#define THREAD_MASK (THREAD_SIZE - 1)

#define TI_TASK          0
#define TI_FLAGS         4
#define TI_TP_VALUE      8
#define TI_CPU           12
#define TI_PRE_COUNT     16
#define TI_ADDR_LIMIT    20
#define TI_REGS          24
#define TI_SYSCALL       28
#define TI_BADUADDR      32   /* last user address a kernel access faulted on */
#define TI_SIZE          36

/* Thread flag bits. */
#define TIF_SIGPENDING      1
#define TIF_NEED_RESCHED    2
#define TIF_SYSCALL_AUDIT   3
#define TIF_SECCOMP         4
#define TIF_NOTIFY_RESUME   5
#define TIF_USEDFPU         16
#define TIF_NOHZ            19
#define TIF_FIXADE          20
#define TIF_LOGADE          21
#define TIF_LOAD_WATCH      25
#define TIF_SYSCALL_TRACEPOINT 26
#define TIF_32BIT_FPREGS    27
#define TIF_HYBRID_FPREGS   28
#define TIF_USEDMSA         29
#define TIF_MSA_CTX_LIVE    30
#define TIF_SYSCALL_TRACE   31

/* Work tested on the way back to user mode, after a system call, and by the
 * system-call tracing hooks. */
#define _TIF_WORK_MASK          0x00000026
#define _TIF_LOAD_WATCH         0x02000000
#define _TIF_ALLWORK_MASK       0x8608002e
#define _TIF_WORK_SYSCALL_EXIT  0x84080008
#define _TIF_WORK_SYSCALL_ENTRY 0x84080018

#define USER_ADDR_LIMIT   0x80000000u
#define KERNEL_ADDR_LIMIT 0u

#ifndef __ASSEMBLY__
#include <vexlo/types.h>

struct task_struct;
struct pt_regs;

struct thread_info {
    struct task_struct *task;
    unsigned long flags;
    unsigned long tp_value;
    u32 cpu;
    int preempt_count;
    unsigned long addr_limit;
    struct pt_regs *regs;
    long syscall;
    unsigned long baduaddr;
};

static_assert(__builtin_offsetof(struct thread_info, task) == TI_TASK);
static_assert(__builtin_offsetof(struct thread_info, flags) == TI_FLAGS);
static_assert(__builtin_offsetof(struct thread_info, tp_value) == TI_TP_VALUE);
static_assert(__builtin_offsetof(struct thread_info, cpu) == TI_CPU);
static_assert(__builtin_offsetof(struct thread_info, preempt_count) == TI_PRE_COUNT);
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_ADDR_LIMIT);
static_assert(__builtin_offsetof(struct thread_info, regs) == TI_REGS);
static_assert(__builtin_offsetof(struct thread_info, syscall) == TI_SYSCALL);
static_assert(__builtin_offsetof(struct thread_info, baduaddr) == TI_BADUADDR);
static_assert(sizeof(struct thread_info) == TI_SIZE);
static_assert(_TIF_WORK_MASK == (1u << TIF_SIGPENDING | 1u << TIF_NEED_RESCHED | 1u << TIF_NOTIFY_RESUME));
static_assert(_TIF_WORK_SYSCALL_EXIT == (1u << TIF_SYSCALL_AUDIT | 1u << TIF_NOHZ |
                                         1u << TIF_SYSCALL_TRACEPOINT | 1u << TIF_SYSCALL_TRACE));
static_assert(_TIF_WORK_SYSCALL_ENTRY == (_TIF_WORK_SYSCALL_EXIT | 1u << TIF_SECCOMP));
static_assert(_TIF_LOAD_WATCH == 1u << TIF_LOAD_WATCH);
static_assert(_TIF_ALLWORK_MASK == (_TIF_WORK_MASK | _TIF_WORK_SYSCALL_EXIT | _TIF_LOAD_WATCH));

union thread_union {
    struct thread_info thread_info;
    unsigned long stack[THREAD_SIZE / sizeof(long)];
};

static inline struct thread_info *current_thread_info(void)
{
    struct thread_info *ti;
    __asm__("move\t%0, $28" : "=r"(ti));
    return ti;
}

#ifdef __cplusplus
extern "C" {
#endif
extern union thread_union init_thread_union;
extern unsigned long kernelsp[2];
#ifdef __cplusplus
}
#endif

#endif /* __ASSEMBLY__ */

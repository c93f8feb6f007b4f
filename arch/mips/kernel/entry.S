/*
 * Shared return paths. Every exit tests the thread's work flags with
 * interrupts off and re-tests after each piece of work, so a flag set by an
 * interrupt between the test and ERET is never lost. Returning to kernel mode
 * does no work at all: the kernel is not preempted. A task with watchpoints
 * (TIF_LOAD_WATCH) has them loaded into the watch registers on every return
 * to user mode, last, with interrupts off: whatever ran on this processor
 * since, the registers hold this task's watches when it resumes.
 * Registers: sp = frame, gp = thread_info; a2 holds the flags while tested.
 */
#include <asm/asm.h>
#include <asm/stackframe.h>

/* Provided by the scheduler, signal and tracing code. */
	.weak	schedule
	.weak	schedule_tail
	.weak	do_notify_resume
	.weak	syscall_trace_leave
	.weak	kernel_thread_returned
	.weak	mips_install_watch_registers


	.text
	.align	5
NESTED(ret_from_exception, PT_SIZE, $sp)
	LOCAL_IRQ_DISABLE
	b	__ret_from_irq
FEXPORT(ret_from_irq)
	sw	$s0, TI_REGS($28)	/* the outer interrupt's frame, if any */
FEXPORT(__ret_from_irq)
	lw	$t0, PT_STATUS($sp)
	andi	$t0, $t0, 0x10		/* KSU user */
	beqz	$t0, restore_all
FEXPORT(resume_userspace)
	LOCAL_IRQ_DISABLE
	lw	$a2, TI_FLAGS($28)
	li	$t0, _TIF_WORK_MASK | _TIF_LOAD_WATCH
	and	$t0, $a2, $t0
	bnez	$t0, work_pending
	b	restore_all
END(ret_from_exception)

/* A new kernel thread: run fn(arg) from s0/s1. If it returns having become
 * a user process through exec it leaves for user mode; a plain kernel
 * thread's return ends it with the result as exit status. */
NESTED(ret_from_kernel_thread, PT_SIZE, $sp)
	move	$a0, $v0
	jal	schedule_tail
	move	$a0, $s1
	jalr	$s0
	move	$a0, $v0
	jal	kernel_thread_returned	/* ends the thread unless it exec'd */
	b	syscall_exit
END(ret_from_kernel_thread)

NESTED(ret_from_fork, PT_SIZE, $sp)
	move	$a0, $v0
	jal	schedule_tail
FEXPORT(syscall_exit)
	LOCAL_IRQ_DISABLE
	lw	$a2, TI_FLAGS($28)
	li	$t0, _TIF_ALLWORK_MASK
	and	$t0, $a2, $t0
	bnez	$t0, syscall_exit_work
FEXPORT(restore_all)
	RESTORE_TEMP
	RESTORE_AT
	RESTORE_STATIC
FEXPORT(restore_partial)
	RESTORE_SOME_AND_RET

work_pending:
	andi	$t0, $a2, _TIF_WORK_MASK
	beqz	$t0, work_watch		/* only the watchpoints */
	andi	$t0, $a2, (1 << TIF_NEED_RESCHED)
	beqz	$t0, work_notifysig
work_resched:
	jal	schedule
	LOCAL_IRQ_DISABLE
	lw	$a2, TI_FLAGS($28)
	andi	$t0, $a2, _TIF_WORK_MASK
	beqz	$t0, work_watch
	andi	$t0, $a2, (1 << TIF_NEED_RESCHED)
	bnez	$t0, work_resched
work_notifysig:
	move	$a0, $sp
	li	$a1, 0
	jal	do_notify_resume	/* enables interrupts itself */
	b	__ret_from_irq

/* Interrupts are off and no other work is left: load the watch registers
 * if the task has watchpoints, and leave. */
work_watch:
	li	$t0, _TIF_LOAD_WATCH
	and	$t0, $a2, $t0
	beqz	$t0, restore_all
	jal	mips_install_watch_registers
	b	restore_all

/* After a system call whose frame holds only the common group. */
/* The system-call path runs at kernel level with exception level clear, so
 * once interrupts are off here the return needs no second Status write. */
FEXPORT(syscall_exit_partial)
	LOCAL_IRQ_DISABLE
	lw	$a2, TI_FLAGS($28)
	li	$t1, _TIF_ALLWORK_MASK
	and	$t1, $a2, $t1
	.set	push
	.set	noreorder
	bnez	$t1, 1f
	 move	$a0, $t0		/* the live Status */
	.set	pop
	RESTORE_SOME_AND_RET_IRQOFF
1:
/* Entered with interrupts off and a2 = the flags (handle_sys's own exit). */
FEXPORT(syscall_exit_partial_work)
	SAVE_STATIC
syscall_exit_work:
	lw	$t0, PT_STATUS($sp)
	andi	$t0, $t0, 0x10
	beqz	$t0, restore_all
	li	$t0, _TIF_WORK_SYSCALL_EXIT
	and	$t0, $a2, $t0
	beqz	$t0, work_pending
	mfc0	$t0, $12
	ori	$t0, $t0, 1
	mtc0	$t0, $12
	IRQ_HAZARD
	move	$a0, $sp
	jal	syscall_trace_leave
	b	resume_userspace
END(ret_from_fork)

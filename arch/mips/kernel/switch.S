/*
 * resume: the register half of a context switch.
 * In:  a0 = prev task, a1 = next task, a2 = next's thread_info,
 *      a3 = fp_save: 0 prev did not own the FPU in this slice, > 0 it did
 *      (its live registers are stored into prev's context), < 0 vector
 *      context (never on this processor).
 * Out: v0 = prev, returned on next's stack to next's saved ra.
 * Clobbers the caller-saved registers; s0-s7, sp, fp and ra are next's.
 * Interrupts are off on entry (the run-queue lock is held).
 */
#include <asm/ptrace.h>
#include <asm/sched_offsets.h>
#include <asm/thread_info.h>

#define THREAD(x) (TASK_THREAD + (x))

	.set	noreorder
	.text
	.globl	resume
	.ent	resume
resume:
	/* Status and the callee-saved registers of prev. */
	mfc0	$t1, $12
	sw	$t1, THREAD(THREAD_STATUS)($a0)
	sw	$s0, THREAD(THREAD_REG16 + 0)($a0)
	sw	$s1, THREAD(THREAD_REG16 + 4)($a0)
	sw	$s2, THREAD(THREAD_REG16 + 8)($a0)
	sw	$s3, THREAD(THREAD_REG16 + 12)($a0)
	sw	$s4, THREAD(THREAD_REG16 + 16)($a0)
	sw	$s5, THREAD(THREAD_REG16 + 20)($a0)
	sw	$s6, THREAD(THREAD_REG16 + 24)($a0)
	sw	$s7, THREAD(THREAD_REG16 + 28)($a0)
	sw	$sp, THREAD(THREAD_REG29)($a0)
	sw	$fp, THREAD(THREAD_REG30)($a0)
	sw	$ra, THREAD(THREAD_REG31)($a0)

	/* A task that owned the FPU (or vector unit) loses it in its user
	 * frame, so its next use traps and restores it lazily. */
	beqz	$a3, 1f
	nop
	lw	$t0, TASK_STACK($a0)
	lw	$t1, THREAD_SIZE - 32 - PT_SIZE + PT_STATUS($t0)
	li	$t2, 0x20000000
	nor	$t2, $zero, $t2
	and	$t1, $t1, $t2
	sw	$t1, THREAD_SIZE - 32 - PT_SIZE + PT_STATUS($t0)
	/* A task that owned the FPU leaves its registers in its context. */
	blez	$a3, 1f
	nop
	.set	push
	.set	hardfloat
	cfc1	$t1, $31
	sdc1	$f0, THREAD(THREAD_FPU + 0)($a0)
	sdc1	$f2, THREAD(THREAD_FPU + 16)($a0)
	sdc1	$f4, THREAD(THREAD_FPU + 32)($a0)
	sdc1	$f6, THREAD(THREAD_FPU + 48)($a0)
	sdc1	$f8, THREAD(THREAD_FPU + 64)($a0)
	sdc1	$f10, THREAD(THREAD_FPU + 80)($a0)
	sdc1	$f12, THREAD(THREAD_FPU + 96)($a0)
	sdc1	$f14, THREAD(THREAD_FPU + 112)($a0)
	sdc1	$f16, THREAD(THREAD_FPU + 128)($a0)
	sdc1	$f18, THREAD(THREAD_FPU + 144)($a0)
	sdc1	$f20, THREAD(THREAD_FPU + 160)($a0)
	sdc1	$f22, THREAD(THREAD_FPU + 176)($a0)
	sdc1	$f24, THREAD(THREAD_FPU + 192)($a0)
	sdc1	$f26, THREAD(THREAD_FPU + 208)($a0)
	sdc1	$f28, THREAD(THREAD_FPU + 224)($a0)
	sdc1	$f30, THREAD(THREAD_FPU + 240)($a0)
	sw	$t1, THREAD(THREAD_FCR31)($a0)
	.set	pop
1:
	/* next's thread_info first, then its registers and stack: each is
	 * valid for next before the following one changes. */
	move	$gp, $a2
	lw	$s0, THREAD(THREAD_REG16 + 0)($a1)
	lw	$s1, THREAD(THREAD_REG16 + 4)($a1)
	lw	$s2, THREAD(THREAD_REG16 + 8)($a1)
	lw	$s3, THREAD(THREAD_REG16 + 12)($a1)
	lw	$s4, THREAD(THREAD_REG16 + 16)($a1)
	lw	$s5, THREAD(THREAD_REG16 + 20)($a1)
	lw	$s6, THREAD(THREAD_REG16 + 24)($a1)
	lw	$s7, THREAD(THREAD_REG16 + 28)($a1)
	lw	$sp, THREAD(THREAD_REG29)($a1)
	lw	$fp, THREAD(THREAD_REG30)($a1)
	lw	$ra, THREAD(THREAD_REG31)($a1)

	/* This processor's kernel stack top: next's stack end less 32. */
	lw	$t0, TI_CPU($a2)
	sll	$t0, $t0, 2
	la	$t1, kernelsp
	addu	$t1, $t1, $t0
	addiu	$t2, $a2, THREAD_SIZE - 32
	sw	$t2, 0($t1)

	/* Status from next, except the interrupt masks and enable of this
	 * processor (0xff01). */
	lw	$t1, THREAD(THREAD_STATUS)($a1)
	li	$t2, 0xff01
	mfc0	$t3, $12
	and	$t3, $t3, $t2
	nor	$t2, $zero, $t2
	and	$t1, $t1, $t2
	or	$t1, $t1, $t3
	mtc0	$t1, $12
	jr	$ra
	move	$v0, $a0
	.end	resume

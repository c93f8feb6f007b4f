/*
 * Least exception entry, until the exception layer exists: interrupts
 * taken in kernel mode, and the first code of a new kernel thread.
 *
 * except_vec_standin: copied to the general exception vector. Jumps to
 * handle_int_standin. Clobbers k0.
 *
 * handle_int_standin: saves the caller-saved registers, hi/lo, EPC and
 * Status on the interrupted kernel stack, runs plat_irq_dispatch with
 * EXL and IE clear, restores and returns with ERET. Any other exception
 * code goes to unexpected_exception_standin (cause, epc, badvaddr), which
 * does not return.
 *
 * ret_from_kernel_thread: entered by the first switch to a new kernel
 * thread with s0 = function, s1 = argument, v0 = previous task; finishes
 * the switch, runs the function with interrupts on and exits with its
 * result.
 */
	.set	noreorder
	.set	noat
	.text

	.globl	except_vec_standin
	.globl	except_vec_standin_end
except_vec_standin:
	la	$k0, handle_int_standin
	jr	$k0
	nop
except_vec_standin_end:

#define FRAME 96
	.globl	handle_int_standin
	.ent	handle_int_standin
handle_int_standin:
	mfc0	$k0, $13
	andi	$k0, $k0, 0x7c
	bnez	$k0, 9f
	move	$k1, $sp
	addiu	$sp, $sp, -FRAME
	sw	$k1, 0($sp)
	sw	$1, 4($sp)
	sw	$2, 8($sp)
	sw	$3, 12($sp)
	sw	$4, 16($sp)
	sw	$5, 20($sp)
	sw	$6, 24($sp)
	sw	$7, 28($sp)
	sw	$8, 32($sp)
	sw	$9, 36($sp)
	sw	$10, 40($sp)
	sw	$11, 44($sp)
	sw	$12, 48($sp)
	sw	$13, 52($sp)
	sw	$14, 56($sp)
	sw	$15, 60($sp)
	sw	$24, 64($sp)
	sw	$25, 68($sp)
	sw	$31, 72($sp)
	mfhi	$t0
	sw	$t0, 76($sp)
	mflo	$t0
	sw	$t0, 80($sp)
	mfc0	$t0, $14
	sw	$t0, 84($sp)
	mfc0	$t0, $12
	sw	$t0, 88($sp)
	/* Kernel mode, EXL and IE clear: no nesting until the handler asks. */
	li	$t1, ~0x1f
	and	$t0, $t0, $t1
	mtc0	$t0, $12
	nop
	nop
	nop
	jal	plat_irq_dispatch
	addiu	$sp, $sp, -16
	addiu	$sp, $sp, 16
	/* Back to the exception level before EPC is restored. */
	lw	$t0, 88($sp)
	mtc0	$t0, $12
	nop
	nop
	nop
	lw	$t0, 84($sp)
	mtc0	$t0, $14
	lw	$t0, 76($sp)
	mthi	$t0
	lw	$t0, 80($sp)
	mtlo	$t0
	lw	$1, 4($sp)
	lw	$2, 8($sp)
	lw	$3, 12($sp)
	lw	$4, 16($sp)
	lw	$5, 20($sp)
	lw	$6, 24($sp)
	lw	$7, 28($sp)
	lw	$8, 32($sp)
	lw	$9, 36($sp)
	lw	$10, 40($sp)
	lw	$11, 44($sp)
	lw	$12, 48($sp)
	lw	$13, 52($sp)
	lw	$14, 56($sp)
	lw	$15, 60($sp)
	lw	$24, 64($sp)
	lw	$25, 68($sp)
	lw	$31, 72($sp)
	lw	$sp, 0($sp)
	eret
	nop
9:
	mfc0	$a0, $13
	mfc0	$a1, $14
	mfc0	$a2, $8
	addiu	$sp, $sp, -16
	la	$k0, unexpected_exception_standin
	jr	$k0
	nop
	.end	handle_int_standin

	.globl	ret_from_kernel_thread
	.ent	ret_from_kernel_thread
ret_from_kernel_thread:
	jal	schedule_tail
	move	$a0, $v0
	jalr	$s0
	move	$a0, $s1
	jal	do_exit_standin
	move	$a0, $v0
	.end	ret_from_kernel_thread

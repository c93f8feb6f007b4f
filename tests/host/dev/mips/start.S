/*
 * Start-up and exception entry of the board test program.
 * _start: entered by the firmware with a0 = handle, a2 = firmware entry,
 * a3 = seal; saves them in fw_args, installs the exception vector at
 * 0x80000180, leaves boot-vector mode and calls main(); main's result goes
 * to the firmware's exit request.
 * exc_entry: saves the caller-saved registers on the current stack, calls
 * exception(cause, epc) and returns with eret.
 * s3_reentry: where the firmware resumes the program after deep standby;
 * gives a fresh stack and calls resumed().
 */
	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	la	$sp, stack_top
	la	$t0, fw_args
	sw	$a0, 0($t0)
	sw	$a1, 4($t0)
	sw	$a2, 8($t0)
	sw	$a3, 12($t0)
	/* Exception vector: a jump to exc_entry at 0x80000180. */
	la	$t0, vec
	la	$t1, vec_end
	li	$t2, 0x80000180
1:	lw	$t3, 0($t0)
	sw	$t3, 0($t2)
	addiu	$t0, $t0, 4
	bne	$t0, $t1, 1b
	addiu	$t2, $t2, 4
	mtc0	$zero, $13		/* Cause: IV off */
	mfc0	$t0, $12
	li	$t1, ~0x00400007	/* BEV, ERL, EXL, IE off */
	and	$t0, $t0, $t1
	mtc0	$t0, $12
	nop
	nop
	nop
	jal	main
	nop
	jal	fw_exit
	move	$a0, $v0
2:	b	2b
	nop

vec:
	la	$k0, exc_entry
	jr	$k0
	nop
vec_end:

	.globl	exc_entry
exc_entry:
	addiu	$sp, $sp, -96
	sw	$at, 0($sp)
	sw	$v0, 4($sp)
	sw	$v1, 8($sp)
	sw	$a0, 12($sp)
	sw	$a1, 16($sp)
	sw	$a2, 20($sp)
	sw	$a3, 24($sp)
	sw	$t0, 28($sp)
	sw	$t1, 32($sp)
	sw	$t2, 36($sp)
	sw	$t3, 40($sp)
	sw	$t4, 44($sp)
	sw	$t5, 48($sp)
	sw	$t6, 52($sp)
	sw	$t7, 56($sp)
	sw	$t8, 60($sp)
	sw	$t9, 64($sp)
	sw	$ra, 68($sp)
	mfhi	$k0
	sw	$k0, 72($sp)
	mflo	$k0
	sw	$k0, 76($sp)
	mfc0	$a0, $13
	mfc0	$a1, $14
	jal	exception
	addiu	$sp, $sp, -16
	addiu	$sp, $sp, 16
	lw	$k0, 72($sp)
	mthi	$k0
	lw	$k0, 76($sp)
	mtlo	$k0
	lw	$at, 0($sp)
	lw	$v0, 4($sp)
	lw	$v1, 8($sp)
	lw	$a0, 12($sp)
	lw	$a1, 16($sp)
	lw	$a2, 20($sp)
	lw	$a3, 24($sp)
	lw	$t0, 28($sp)
	lw	$t1, 32($sp)
	lw	$t2, 36($sp)
	lw	$t3, 40($sp)
	lw	$t4, 44($sp)
	lw	$t5, 48($sp)
	lw	$t6, 52($sp)
	lw	$t7, 56($sp)
	lw	$t8, 60($sp)
	lw	$t9, 64($sp)
	lw	$ra, 68($sp)
	addiu	$sp, $sp, 96
	eret
	nop

	.globl	s3_reentry
s3_reentry:
	la	$sp, stack_top
	mfc0	$t0, $12
	li	$t1, ~0x00400007
	and	$t0, $t0, $t1
	mtc0	$t0, $12
	nop
	nop
	nop
	jal	resumed
	nop
	jal	fw_exit
	move	$a0, $v0
3:	b	3b
	nop

	.bss
	.align	4
	.globl	fw_args
fw_args:
	.space	16
	.align	4
	.space	16384
stack_top:

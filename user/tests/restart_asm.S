/*
 * unsigned regs_survive_signal(int pid, int sig): fills s0-s7 and fp with
 * known values, sends sig to pid with the kill call (a handler runs on the
 * way back) and returns a mask of what did not come back: bits 0-7 for
 * s0-s7, 8 fp, 11 the call's result (v0 and a3). hi and lo are not kept
 * across a system call, so they are not checked here.
 * Clobbers: t0-t3; saves and restores s0-s7 and fp.
 *
 * clobber_handler(sig): a handler that overwrites s0-s7, fp, hi and lo and
 * returns; sigreturn must put them back.
 */
	.text
	.set	noreorder

	.globl	regs_survive_signal
	.type	regs_survive_signal, @function
	.ent	regs_survive_signal
regs_survive_signal:
	addiu	$sp, $sp, -48
	sw	$s0, 16($sp)
	sw	$s1, 20($sp)
	sw	$s2, 24($sp)
	sw	$s3, 28($sp)
	sw	$s4, 32($sp)
	sw	$s5, 36($sp)
	sw	$s6, 40($sp)
	sw	$s7, 44($sp)
	sw	$fp, 12($sp)
	li	$s0, 0x10101010
	li	$s1, 0x21212121
	li	$s2, 0x32323232
	li	$s3, 0x43434343
	li	$s4, 0x54545454
	li	$s5, 0x65656565
	li	$s6, 0x76767676
	li	$s7, 0x87878787
	li	$fp, 0x98989898
	li	$v0, 4037		/* kill(a0 = pid, a1 = sig) */
	syscall
	move	$t3, $zero
	beqz	$a3, 1f
	nop
	ori	$t3, $t3, 0x800
1:	beqz	$v0, 2f
	nop
	ori	$t3, $t3, 0x800
2:
	.irp	n, 0,1,2,3,4,5,6,7
	li	$t0, 0x10101010 + 0x11111111 * \n
	beq	$s\n, $t0, 3f
	nop
	ori	$t3, $t3, 1 << \n
3:
	.endr
	li	$t0, 0x98989898
	beq	$fp, $t0, 4f
	nop
	ori	$t3, $t3, 0x100
4:	move	$v0, $t3
	lw	$s0, 16($sp)
	lw	$s1, 20($sp)
	lw	$s2, 24($sp)
	lw	$s3, 28($sp)
	lw	$s4, 32($sp)
	lw	$s5, 36($sp)
	lw	$s6, 40($sp)
	lw	$s7, 44($sp)
	lw	$fp, 12($sp)
	jr	$ra
	addiu	$sp, $sp, 48
	.end	regs_survive_signal
	.size	regs_survive_signal, . - regs_survive_signal

	.globl	clobber_handler
	.type	clobber_handler, @function
	.ent	clobber_handler
clobber_handler:
	li	$t0, 0xdeaddead
	.irp	n, 0,1,2,3,4,5,6,7
	move	$s\n, $t0
	.endr
	move	$fp, $t0
	mthi	$t0
	mtlo	$t0
	jr	$ra
	nop
	.end	clobber_handler
	.size	clobber_handler, . - clobber_handler

/*
 * o32 system-call stubs.
 *
 * __syscall(nr, a, b, c, d, e, f, g): v0 = nr, a0-a3 = a-d, e-g at sp+16..24
 * of the frame the SYSCALL is made from (the kernel reads sp+16..sp+28).
 * Returns v0, negated when the kernel set a3 (the error flag).
 * Clobbers: t0-t2 and whatever the kernel leaves undefined (at, t0-t9, hi, lo).
 *
 * __syscall3(nr, a, b, c): the same with d-g zero, for the calls of up to
 * three arguments; all of it in registers but the zeroed stack words.
 *
 * __pipe(fds): the pipe call returns the two descriptors in v0 and v1.
 * Returns 0 after storing them at fds[0] and fds[1], or -error.
 */
	.text
	.set	noreorder

	.globl	__syscall
	.type	__syscall, @function
	.ent	__syscall
__syscall:
	addiu	$sp, $sp, -32
	lw	$t0, 52($sp)		/* e: the caller's sp+20 */
	lw	$t1, 56($sp)		/* f */
	lw	$t2, 60($sp)		/* g */
	sw	$t0, 16($sp)
	sw	$t1, 20($sp)
	sw	$t2, 24($sp)
	move	$v0, $a0
	move	$a0, $a1
	move	$a1, $a2
	move	$a2, $a3
	lw	$a3, 48($sp)		/* d: the caller's sp+16 */
	syscall
	beqz	$a3, 1f
	nop
	subu	$v0, $zero, $v0
1:	jr	$ra
	addiu	$sp, $sp, 32
	.end	__syscall
	.size	__syscall, . - __syscall

	.globl	__syscall3
	.type	__syscall3, @function
	.ent	__syscall3
__syscall3:
	addiu	$sp, $sp, -32
	sw	$zero, 16($sp)
	sw	$zero, 20($sp)
	sw	$zero, 24($sp)
	move	$v0, $a0
	move	$a0, $a1
	move	$a1, $a2
	move	$a2, $a3
	move	$a3, $zero
	syscall
	beqz	$a3, 1f
	nop
	subu	$v0, $zero, $v0
1:	jr	$ra
	addiu	$sp, $sp, 32
	.end	__syscall3
	.size	__syscall3, . - __syscall3

	.globl	__pipe
	.type	__pipe, @function
	.ent	__pipe
__pipe:
	addiu	$sp, $sp, -32
	sw	$a0, 28($sp)
	li	$v0, 4042
	syscall
	bnez	$a3, 1f
	lw	$t0, 28($sp)
	sw	$v0, 0($t0)
	sw	$v1, 4($t0)
	move	$v0, $zero
	jr	$ra
	addiu	$sp, $sp, 32
1:	subu	$v0, $zero, $v0
	jr	$ra
	addiu	$sp, $sp, 32
	.end	__pipe
	.size	__pipe, . - __pipe

/*
 * __clone(fn, stack, flags, arg, ptid, tls, ctid): a0 = fn, a1 = the new
 * stack's top, a2 = the clone flags, a3 = arg, ptid/tls/ctid at sp+16..24.
 * In the parent returns the child's id or -error. The child starts on the
 * new stack, calls fn(arg) and exits the thread with fn's result; fn and
 * arg travel on that stack, where the parent left them before the call.
 * Clobbers: t0-t2, t9 and what the kernel leaves undefined.
 */
	.globl	__clone
	.type	__clone, @function
	.ent	__clone
__clone:
	addiu	$sp, $sp, -32
	/* fn at 0 and arg at 4 of the child's first frame, which leaves
	 * sp+16..sp+31 mapped: the kernel reads system-call arguments there. */
	addiu	$a1, $a1, -64
	sw	$a0, 0($a1)
	sw	$a3, 4($a1)
	lw	$t0, 48($sp)		/* ptid */
	lw	$t1, 52($sp)		/* tls */
	lw	$t2, 56($sp)		/* ctid: the call's fifth argument */
	sw	$t2, 16($sp)
	move	$a0, $a2
	move	$a2, $t0
	move	$a3, $t1
	li	$v0, 4120
	syscall
	bnez	$a3, 2f
	nop
	beqz	$v0, 1f
	nop
	jr	$ra
	addiu	$sp, $sp, 32
1:	lw	$t9, 0($sp)		/* the child, on its own stack */
	lw	$a0, 4($sp)
	jalr	$t9
	nop
	move	$a0, $v0
	li	$v0, 4001		/* exit: this thread only */
	syscall
2:	subu	$v0, $zero, $v0
	jr	$ra
	addiu	$sp, $sp, 32
	.end	__clone
	.size	__clone, . - __clone

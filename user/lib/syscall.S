/*
 * o32 system-call stubs.
 *
 * __syscall(nr, a, b, c, d, e, f, g): v0 = nr, a0-a3 = a-d, e-g at sp+16..24
 * of the frame the SYSCALL is made from (the kernel reads sp+16..sp+28).
 * Returns v0, negated when the kernel set a3 (the error flag).
 * Clobbers: t0-t2 and whatever the kernel leaves undefined (at, t0-t9, hi, lo).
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

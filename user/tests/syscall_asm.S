/*
 * long syscall_with_sp(long nr, unsigned long sp): makes call nr with the
 * stack pointer set to sp for the SYSCALL only (no memory is touched
 * through it). Returns v0, negated when a3 reports an error.
 * Clobbers: s0 (saved and restored on the real stack), t registers.
 */
	.text
	.set	noreorder
	.globl	syscall_with_sp
	.type	syscall_with_sp, @function
	.ent	syscall_with_sp
syscall_with_sp:
	addiu	$sp, $sp, -8
	sw	$s0, 0($sp)
	move	$s0, $sp
	move	$v0, $a0
	move	$sp, $a1
	syscall
	move	$sp, $s0
	lw	$s0, 0($sp)
	beqz	$a3, 1f
	nop
	subu	$v0, $zero, $v0
1:	jr	$ra
	addiu	$sp, $sp, 8
	.end	syscall_with_sp
	.size	syscall_with_sp, . - syscall_with_sp

/*
 * Program entry. The kernel starts a program with sp at the argument count,
 * followed by the argument pointers, a NULL, the environment pointers, a
 * NULL and the auxiliary vector. _start hands that address to __start_main
 * on an aligned stack with the o32 argument area below; it never returns.
 */
	.text
	.set	noreorder
	.globl	_start
	.type	_start, @function
	.ent	_start
_start:
	move	$fp, $zero
	move	$ra, $zero
	move	$a0, $sp
	li	$t0, -16
	and	$sp, $sp, $t0
	jal	__start_main
	addiu	$sp, $sp, -16		/* delay slot: the callee's argument area */
1:	b	1b
	nop
	.end	_start
	.size	_start, . - _start

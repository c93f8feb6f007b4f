/*
 * int start_sharer(int (*fn)(void *), void *arg, void *stack_top,
 *                  unsigned flags): the clone call with flags and a new
 * stack; the new task runs fn(arg) on that stack and ends with the exit
 * call. Returns the new task's id, or -error.
 * fn and arg travel in s0 and s1, which the child inherits from the
 * frame. Clobbers: t registers; s0 and s1 are saved and restored.
 */
	.text
	.set	noreorder
	.globl	start_sharer
	.type	start_sharer, @function
	.ent	start_sharer
start_sharer:
	addiu	$sp, $sp, -32
	sw	$s0, 20($sp)
	sw	$s1, 24($sp)
	sw	$ra, 28($sp)
	sw	$zero, 16($sp)		/* argument 5: no child id address */
	move	$s0, $a0
	move	$s1, $a1
	move	$a0, $a3		/* flags */
	move	$a1, $a2		/* new stack */
	move	$a2, $zero		/* no parent id address */
	move	$a3, $zero		/* no thread pointer */
	li	$v0, 4120		/* clone */
	syscall
	bnez	$a3, 2f
	nop
	beqz	$v0, 1f
	nop
	b	3f
	nop
1:	/* The new task, on its own stack. */
	addiu	$sp, $sp, -16
	jalr	$s0
	move	$a0, $s1
	move	$a0, $v0
	li	$v0, 4001		/* exit */
	syscall
0:	b	0b
	nop
2:	subu	$v0, $zero, $v0
3:	lw	$s0, 20($sp)
	lw	$s1, 24($sp)
	lw	$ra, 28($sp)
	jr	$ra
	addiu	$sp, $sp, 32
	.end	start_sharer
	.size	start_sharer, . - start_sharer

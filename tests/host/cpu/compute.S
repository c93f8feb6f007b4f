/* A compute loop for the speed benchmark: arithmetic, loads, stores and
 * branches over a small kseg0 buffer, forever. */
	.set	noreorder
	.text
	.globl	_start
_start:
	la	$s0, buf
	li	$s1, 0
outer:
	li	$t0, 0
	move	$t3, $s0
1:	lw	$t1, 0($t3)
	addu	$t1, $t1, $t0
	xor	$t2, $t1, $s1
	sll	$t2, $t2, 3
	sw	$t2, 0($t3)
	addiu	$t3, $t3, 4
	addiu	$t0, $t0, 1
	slti	$t4, $t0, 256
	bnez	$t4, 1b
	addu	$s1, $s1, $t2
	b	outer
	nop

	.data
buf:	.space	1024

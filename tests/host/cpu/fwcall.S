/* Calls the firmware entry passed in a2 and keeps what it returns. */
	.set	noreorder
	.text
	.globl	_start
_start:
	jalr	$a2
	nop
	la	$t0, result
	sw	$v0, 0($t0)
	mtc0	$zero, $12
1:	wait
	b	1b
	nop

	.data
	.globl	result
result:	.word	0

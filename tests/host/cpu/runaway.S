/* Bad guest behaviour, chosen by a1 (set by the test): 0 spins forever,
 * 1 jumps into unmapped space with the boot vectors still in place. */
	.set	noreorder
	.text
	.globl	_start
_start:
	bnez	$a1, 1f
	nop
	b	.
	nop
1:	li	$t0, 0x00001000
	jr	$t0
	nop

/*
 * The calibrated busy wait: __delay(a0 = loops) runs a two-instruction
 * loop a0 + 1 times. Uses only a0.
 */
#include <asm/asm.h>

LEAF(__delay)
	.set	push
	.set	noreorder
1:	bnez	$a0, 1b
	addiu	$a0, $a0, -1
	jr	$ra
	nop
	.set	pop
END(__delay)


/* A count-down delay loop (barrier, decrement, branch back) from 1000000,
 * then a halt: the model may take its iterations in bulk, but the count of
 * instructions and the register must come out as if it ran them one by one. */
#include "prog.h"

	.set	noreorder
	.text
	.globl	_start
_start:
	li	$v0, 1000000
1:	sync
	addiu	$v0, $v0, -1
	bnez	$v0, 1b
	nop
	HALT

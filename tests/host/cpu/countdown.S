/* Two count-down delay loops, then a halt: a barrier, decrement and branch
 * back from 1000000, and a branch to itself with the decrement in its delay
 * slot from 500000. The model may take their iterations in bulk, but the
 * count of instructions and the registers must come out as if it ran them
 * one by one. */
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
	li	$a0, 500000
2:	bnez	$a0, 2b
	addiu	$a0, $a0, -1
	HALT

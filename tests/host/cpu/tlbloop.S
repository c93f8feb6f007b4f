/*
 * A TLB-heavy loop for the speed benchmark: touches 96 user pages in turn
 * (more than the 32 TLB entries), each miss served by a small refill
 * handler that maps virtual page pair n onto physical 0x01000000 + n * 8 KB.
 */
#include "prog.h"

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	INSTALL_VECTOR(0x000, refill)
	mtc0	$zero, STATUS
	mtc0	$zero, ENTRYHI
	li	$s1, 0
outer:
	li	$t0, 0x00400000
	li	$t2, 96
1:	lw	$t1, 0($t0)
	addu	$s1, $s1, $t1
	sw	$s1, 4($t0)
	addiu	$t2, $t2, -1
	bnez	$t2, 1b
	addiu	$t0, $t0, 0x1000
	b	outer
	nop

refill:
	mfc0	$k0, BADVADDR
	srl	$k0, $k0, 13
	sll	$k0, $k0, 7		/* pair n: pfn (0x1000 + 2n) << 6 */
	lui	$k1, 0x0004
	addu	$k0, $k0, $k1
	ori	$k0, $k0, 0x1e		/* C=3, D, V */
	mtc0	$k0, ENTRYLO0
	addiu	$k0, $k0, 0x40
	mtc0	$k0, ENTRYLO1
	nop
	tlbwr
	eret

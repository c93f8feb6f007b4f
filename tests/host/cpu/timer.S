/*
 * WAIT: sleep until an interrupt (the Count/Compare timer, or the lines the
 * test enables in a1), log Count, Cause and EPC in the handler, then halt.
 */
#include "prog.h"

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	INSTALL_VECTOR(0x180, handler)
	mtc0	$zero, STATUS
	mtc0	$zero, COUNT
	li	$t0, 100000
	mtc0	$t0, COMPARE
	li	$t0, 0x8001		/* IM7, IE, unless the test chose a1 */
	movn	$t0, $a1, $a1
	mtc0	$t0, STATUS
	nop
timer_wait:
	wait
	b	.
	nop

handler:
	la	$k1, log
	mfc0	$k0, COUNT
	sw	$k0, 0($k1)
	mfc0	$k0, CAUSE
	sw	$k0, 4($k1)
	mfc0	$k0, EPC
	sw	$k0, 8($k1)
	mtc0	$k0, COMPARE		/* acknowledges the timer */
	mfc0	$k0, CAUSE
	sw	$k0, 12($k1)
	HALT

	.data
	.globl	log
log:	.space	16

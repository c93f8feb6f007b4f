/*
 * Processor identity and the upper-memory window: results[] holds the
 * identification registers; stores through 0xa0000010 land before and
 * after the window opens.
 */
#include "prog.h"
#define R(i, reg) sw reg, ((i) * 4)($s7)

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	la	$s7, results
	mfc0	$t0, $15		/* PRId */
	R(0, $t0)
	mfc0	$t0, $16, 0
	R(1, $t0)
	mfc0	$t0, $16, 1
	R(2, $t0)
	mfc0	$t0, $22, 0
	R(3, $t0)
	mfc0	$t0, $22, 6
	R(4, $t0)
	li	$t0, 0x30000000		/* CU0 and CU1: no FPU, CU1 stays 0 */
	mtc0	$t0, STATUS
	mfc0	$t0, STATUS
	R(5, $t0)
	mfc0	$t0, $22, 3
	R(6, $t0)
	mfc0	$t0, $20		/* not implemented: reads 0 */
	R(7, $t0)
	li	$t0, 0xa0000010
	li	$t1, 0x1234
	sw	$t1, 0($t0)		/* physical 0x10 */
	mfc0	$t1, $22, 3
	li	$t2, ~0x1ff0
	and	$t1, $t1, $t2
	ori	$t1, $t1, 0x1200
	mtc0	$t1, $22, 3
	li	$t1, 0x5678
	sw	$t1, 0($t0)		/* physical 0x20000010 */
	lw	$t1, 0($t0)
	R(8, $t1)
	li	$t0, 0x90406814		/* UART0 LSR through the window */
	lw	$t1, 0($t0)
	R(9, $t1)
	HALT

	.data
	.globl	results
results:	.space	4 * 16

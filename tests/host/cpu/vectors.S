/*
 * Exception vectors once the core's vectors are relocated (the test enables
 * thread 0's relocation at 0x80000000): the BEV vector, the kernel's base
 * 0x80000400 with its refill, general and dedicated interrupt vectors, and
 * ERET through ErrorEPC. Each vector logs its number and resumes at s6.
 */
#include "prog.h"

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	INSTALL_VECTOR(0x380, vec_bev)
	INSTALL_VECTOR(0x400, vec_refill)
	INSTALL_VECTOR(0x580, vec_general)
	INSTALL_VECTOR(0x600, vec_int)
	la	$s5, log
	li	$t0, 0x00400000		/* BEV */
	mtc0	$t0, STATUS
	la	$s6, 1f
	syscall
1:	mtc0	$zero, STATUS		/* BEV off: base 0x80000400 */
	la	$s6, 1f
	syscall
1:	la	$s6, 1f
	lw	$t0, 0($zero)		/* kuseg, nothing mapped: refill */
1:	li	$t0, 0x00800000		/* Cause.IV */
	mtc0	$t0, CAUSE
	li	$t0, 0x0101		/* IM0, IE */
	mtc0	$t0, STATUS
	la	$s6, 1f
	li	$t0, 0x00800100		/* raise SW0: this thread sees it */
	mtc0	$t0, CAUSE
	nop
	nop
1:	mtc0	$zero, STATUS
	la	$t0, erl_back
	mtc0	$t0, $30		/* ErrorEPC */
	li	$t0, 0x6		/* ERL and EXL: ERET takes ErrorEPC, clears ERL only */
	mtc0	$t0, STATUS
	nop
	eret
	li	$t0, 0xbad
erl_back:
	mfc0	$t0, STATUS
	sw	$t0, 0($s5)
	HALT

vec_bev:
	b	log_it
	li	$k0, 1
vec_refill:
	b	log_it
	li	$k0, 2
vec_general:
	b	log_it
	li	$k0, 3
vec_int:
	li	$k0, 0x00800000		/* drop SW0 */
	mtc0	$k0, CAUSE
	li	$k0, 4
log_it:
	sw	$k0, 0($s5)
	addiu	$s5, $s5, 4
	mtc0	$s6, EPC
	li	$k0, 2
	mfc0	$k1, STATUS
	lui	$at, 0x0040		/* keep BEV */
	and	$k1, $k1, $at
	or	$k0, $k0, $k1
	mtc0	$k0, STATUS
	nop
	eret

	.data
	.globl	log
log:	.space	4 * 8

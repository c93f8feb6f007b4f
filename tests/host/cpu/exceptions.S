/*
 * Exception entry: each case faults once; the general handler logs Cause,
 * EPC and BadVAddr and resumes at s6. Log: 3 words an entry, s5 = cursor.
 */
#include "prog.h"

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	INSTALL_VECTOR(0x180, handler)
	mtc0	$zero, STATUS		/* BEV=0: vectors at 0x80000000 */
	la	$s5, log
	li	$t0, 0x7fffffff
	la	$s6, 1f
exc_add:
	add	$t1, $t0, $t0
1:	la	$s6, 1f
exc_teq:
	teq	$zero, $zero
1:	la	$s6, 1f
exc_sys:
	syscall
1:	la	$s6, 1f
exc_break:
	break
1:	la	$s6, 1f
exc_seb:
	.word	0x7c084c20		/* seb: a release-2 instruction */
1:	la	$s6, 1f
exc_op3b:
	.word	0xec000000		/* major opcode 0x3b */
1:	la	$s6, 1f
exc_fpu:
	.word	0x44800000		/* mtc1 zero, f0 */
1:	la	$s6, 1f
exc_cop2:
	.word	0x48000000		/* mfc2 */
1:	la	$s6, 1f
	la	$t0, log
exc_adel:
	lw	$t1, 1($t0)
1:	la	$s6, 1f
exc_ades:
	sh	$t1, 3($t0)
1:	la	$s6, 1f
exc_branch:
	beq	$zero, $zero, 1f
	syscall				/* in the delay slot */
1:	la	$s6, 1f
	mfc0	$t0, $22, 3
	ori	$t0, $t0, 0x1200	/* the window: 0xa0000000 is DRAM above 256 MB */
	mtc0	$t0, $22, 3
	li	$t0, 0xa0000000
exc_dbe:
	lw	$t1, 0($t0)		/* none with 256 MB: bus error */
1:	HALT

handler:
	mfc0	$k0, CAUSE
	sw	$k0, 0($s5)
	mfc0	$k0, EPC
	sw	$k0, 4($s5)
	mfc0	$k0, BADVADDR
	sw	$k0, 8($s5)
	addiu	$s5, $s5, 12
	mtc0	$s6, EPC
	nop
	eret

	.data
	.globl	log
log:	.space	12 * 16

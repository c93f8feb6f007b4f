/*
 * A cross-thread software interrupt: thread 0 raises thread 1's SW1 through
 * Cause and counts on in `progress`; thread 1, asleep in WAIT, logs in its
 * handler how far thread 0 had counted when the interrupt was taken, then
 * sets `done`. Thread 1 starts at its relocated reset vector (0x80100000,
 * set by the test).
 */
#include "prog.h"
#define LOOPS 2000

	.set	noreorder
	.set	noat
	.text
	.globl	_start
_start:
	INSTALL_VECTOR(0x580, handler)	/* relocated vectors: base 0x80000400 */
	mtc0	$zero, STATUS
	li	$t0, 1
	mtc0	$t0, $22, 2		/* release thread 1 */
	la	$t0, ready
1:	lw	$t1, 0($t0)
	beqz	$t1, 1b
	nop
	la	$t0, progress
	li	$t2, LOOPS
	li	$t1, 0x200
	mtc0	$t1, CAUSE		/* SW1: thread 1's software interrupt */
	li	$t1, 0
1:	addiu	$t1, $t1, 1
	sw	$t1, 0($t0)
	bne	$t1, $t2, 1b
	nop
	la	$t0, done
1:	lw	$t1, 0($t0)
	beqz	$t1, 1b
	nop
	HALT

handler:
	la	$k1, progress
	lw	$k0, 0($k1)
	la	$k1, seen
	sw	$k0, 0($k1)
	mtc0	$zero, CAUSE		/* thread 1 clears its SW1 */
	la	$k1, done
	li	$k0, 1
	sw	$k0, 0($k1)
	HALT

	.section .text.thread1, "ax"
	.globl	thread1
thread1:
	li	$t0, 0x10000201		/* IM1 (SW1), IE; out of ERL and BEV */
	mtc0	$t0, STATUS
	la	$t0, ready
	li	$t1, 1
	sw	$t1, 0($t0)
thread1_wait:
	wait
	b	thread1_wait
	nop

	.data
	.align	6
	.globl	progress
progress:	.word	0
	.align	6
	.globl	ready
ready:	.word	0
	.globl	done
done:	.word	0
	.globl	seen
seen:	.word	0
